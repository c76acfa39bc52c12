# Builds SQLite from an amalgamation directory (sqlite3.c + sqlite3.h) as a
# static library target `sqlite3_static` with alias `SQLite::SQLite3`.
#
# The amalgamation is produced from Debian's sqlite3 source package by
# scripts/setup-windows.sh. Used by the Windows cross build; the Linux build uses the
# system libsqlite3-dev.

if(TARGET SQLite::SQLite3)
  return()
endif()

set(SQLITE_AMALGAMATION_DIR "" CACHE PATH
    "Directory containing sqlite3.c and sqlite3.h (amalgamation)")
if(NOT EXISTS "${SQLITE_AMALGAMATION_DIR}/sqlite3.c"
   OR NOT EXISTS "${SQLITE_AMALGAMATION_DIR}/sqlite3.h")
  message(FATAL_ERROR
    "SQLITE_AMALGAMATION_DIR='${SQLITE_AMALGAMATION_DIR}' has no sqlite3.c/sqlite3.h; "
    "run setup-windows.sh <dir> first")
endif()

enable_language(C)
add_library(sqlite3_static STATIC "${SQLITE_AMALGAMATION_DIR}/sqlite3.c")
add_library(SQLite::SQLite3 ALIAS sqlite3_static)
target_include_directories(sqlite3_static SYSTEM PUBLIC "${SQLITE_AMALGAMATION_DIR}")
set_target_properties(sqlite3_static PROPERTIES
  C_STANDARD 99
  POSITION_INDEPENDENT_CODE ON
  OUTPUT_NAME sqlite3)
# Keep SQLite's own defaults (as Debian's libsqlite3 has them) so that the Windows build
# behaves like the Linux one; only threading is pinned.
target_compile_definitions(sqlite3_static PRIVATE SQLITE_THREADSAFE=1 SQLITE_OMIT_LOAD_EXTENSION)
# The amalgamation is third-party code: keep the project's warning flags off it.
if(CMAKE_C_COMPILER_ID MATCHES "GNU|Clang")
  target_compile_options(sqlite3_static PRIVATE -w)
endif()
