# CMake toolchain file: cross-compile for 64-bit Windows with Debian's
# mingw-w64 (POSIX thread model) and run target programs under wine.
#
#   cmake -S . -B build-win -G Ninja \
#         -DCMAKE_TOOLCHAIN_FILE=/path/to/mingw-w64-x86_64.cmake
#
# Packages (Debian 12): g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix
# binutils-mingw-w64-x86-64 mingw-w64-x86-64-dev, and wine + wine64 for tests.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_mingw_triple x86_64-w64-mingw32)

# The -posix variants are required: std::thread / std::mutex / std::jthread
# need the winpthreads thread model (the -win32 variants lack them in gcc 12).
find_program(CMAKE_C_COMPILER   NAMES ${_mingw_triple}-gcc-posix REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${_mingw_triple}-g++-posix REQUIRED)
find_program(CMAKE_RC_COMPILER  NAMES ${_mingw_triple}-windres)
find_program(CMAKE_AR           NAMES ${_mingw_triple}-gcc-ar-posix ${_mingw_triple}-ar)
find_program(CMAKE_RANLIB       NAMES ${_mingw_triple}-gcc-ranlib-posix ${_mingw_triple}-ranlib)

# Only search the target sysroot for libraries/headers/packages; programs
# (code generators etc.) come from the build host.
set(CMAKE_FIND_ROOT_PATH /usr/${_mingw_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Fully static executables: no libgcc_s_seh-1.dll / libstdc++-6.dll /
# libwinpthread-1.dll needed next to the .exe (neither on Windows nor in wine).
set(CMAKE_EXE_LINKER_FLAGS_INIT    "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Target Windows 10 APIs (WSAPoll, CreateProcessW extended flags, etc.).
set(CMAKE_C_FLAGS_INIT   "-D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00")
set(CMAKE_CXX_FLAGS_INIT "-D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00")

# Run target executables (try_run, ctest, gtest_discover_tests) under wine.
# Debian 12 has no wine64 on PATH: the 64-bit loader is /usr/lib/wine/wine64;
# /usr/bin/wine is a wrapper that picks it when wine32 is absent (and nags
# about wine32 unless WINEDEBUG=-all). Use the loader directly.
find_program(KIV_WINE_EXECUTABLE
  NAMES wine64 wine
  PATHS /usr/lib/wine /usr/bin
  NO_DEFAULT_PATH)
if(NOT KIV_WINE_EXECUTABLE)
  find_program(KIV_WINE_EXECUTABLE NAMES wine64 wine)
endif()
if(KIV_WINE_EXECUTABLE)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${KIV_WINE_EXECUTABLE}")
endif()
