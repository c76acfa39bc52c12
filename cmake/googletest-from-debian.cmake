# GoogleTest for builds where no prebuilt gtest exists for the target (the
# Windows cross build): compile it from the sources Debian's `googletest`
# package installs under /usr/src/googletest.
#
# Provides GTest::gtest and GTest::gtest_main (gmock is not built).

if(TARGET GTest::gtest)
  return()
endif()

set(GOOGLETEST_SOURCE_DIR "/usr/src/googletest" CACHE PATH
    "GoogleTest source tree (Debian package googletest)")
if(NOT EXISTS "${GOOGLETEST_SOURCE_DIR}/googletest/CMakeLists.txt")
  message(FATAL_ERROR "No GoogleTest sources in ${GOOGLETEST_SOURCE_DIR}; apt-get install googletest")
endif()

set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
# Match the project's (static) CRT/runtime choice; irrelevant for mingw but
# keeps MSVC-style builds from mixing runtimes.
set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)

# Build the googletest/ subdir directly: the top-level one would also want gmock.
add_subdirectory("${GOOGLETEST_SOURCE_DIR}/googletest"
                 "${CMAKE_BINARY_DIR}/_deps/googletest" EXCLUDE_FROM_ALL SYSTEM)

if(NOT TARGET GTest::gtest)
  add_library(GTest::gtest ALIAS gtest)
  add_library(GTest::gtest_main ALIAS gtest_main)
endif()
