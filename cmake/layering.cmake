# Reads every #include "..." under src/, scenarios/, bench/ and fuzz/ and fails, naming each
# file:line, when a folder reaches up or sideways. The folders depend one way only:
#
#   src/common    common (the platform seam included)
#   src/bridge    common
#   src/rook      common, bridge (rook's commands send to other machines through the bridge)
#   src/testing   common, bridge, rook: test support, linked into test programs only
#   programs      anything (scenarios/, bench/, fuzz/)
#
# A module's test (*_test.cpp) may also include src/testing; no other file outside it may.
#
#   cmake [-DKIV_SOURCE_DIR=<checkout>] -P cmake/layering.cmake
#
# Run by CTest as the test `layering`; the checkout defaults to the one holding this script.
cmake_minimum_required(VERSION 3.25)

if(NOT DEFINED KIV_SOURCE_DIR)
  get_filename_component(KIV_SOURCE_DIR "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
endif()
if(NOT IS_DIRECTORY "${KIV_SOURCE_DIR}/src/common")
  message(FATAL_ERROR "layering: ${KIV_SOURCE_DIR} has no src/common")
endif()

# What the files of each folder of src/ may include, the folder itself among it.
set(layers common bridge rook testing)
set(allowed_common common)
set(allowed_bridge common bridge)
set(allowed_rook common bridge rook)
set(allowed_testing common bridge rook testing)
set(programs scenarios bench fuzz)

file(GLOB_RECURSE sources RELATIVE "${KIV_SOURCE_DIR}" LIST_DIRECTORIES false
     "${KIV_SOURCE_DIR}/src/*.h" "${KIV_SOURCE_DIR}/src/*.hpp" "${KIV_SOURCE_DIR}/src/*.cpp"
     "${KIV_SOURCE_DIR}/scenarios/*.h" "${KIV_SOURCE_DIR}/scenarios/*.cpp"
     "${KIV_SOURCE_DIR}/bench/*.h" "${KIV_SOURCE_DIR}/bench/*.cpp"
     "${KIV_SOURCE_DIR}/fuzz/*.h" "${KIV_SOURCE_DIR}/fuzz/*.cpp")
list(SORT sources)

# The folder a path relative to the checkout lies in: a folder of src/, "program", or "".
function(folder_of path out)
  set(folder "")
  if(path MATCHES "^src/([^/]+)/")
    set(folder "${CMAKE_MATCH_1}")
  elseif(path MATCHES "^([^/]+)/" AND CMAKE_MATCH_1 IN_LIST programs)
    set(folder program)
  endif()
  set(${out} "${folder}" PARENT_SCOPE)
endfunction()

# The number of the line of `content` (the file, as read below) that `include` begins.
function(line_of content include out)
  string(FIND "\n${content}" "\n${include}" at)
  string(SUBSTRING "\n${content}" 0 ${at} before)
  string(REGEX MATCHALL "\n" newlines "${before}")
  list(LENGTH newlines n)  # one per line before the include's, less the one put in front
  math(EXPR n "${n} + 1")
  set(${out} ${n} PARENT_SCOPE)
endfunction()

set(faults "")
set(checked 0)
foreach(file IN LISTS sources)
  folder_of("${file}" from)
  if(from STREQUAL "program")
    set(allowed "")  # anything
  elseif(from IN_LIST layers)
    set(allowed ${allowed_${from}})
    if(file MATCHES "_test\\.cpp$")
      list(APPEND allowed testing)
    endif()
  else()
    string(APPEND faults "  ${file}: lies in no folder with rules here (src/common, src/bridge, "
           "src/rook, src/testing)\n")
    continue()
  endif()

  get_filename_component(dir "${file}" DIRECTORY)
  file(READ "${KIV_SOURCE_DIR}/${file}" content)
  # Semicolons and brackets mean something in CMake's lists and never in an include's name.
  string(REPLACE ";" "," content "${content}")
  string(REPLACE "[" "(" content "${content}")
  string(REPLACE "]" ")" content "${content}")
  string(REGEX MATCHALL "(^|\n)[ \t]*#[ \t]*include[ \t]*\"[^\"\n]+\"" includes "${content}")
  foreach(include IN LISTS includes)
    string(REGEX REPLACE "^\n" "" include "${include}")
    string(REGEX MATCH "\"(.+)\"$" name "${include}")
    set(name "${CMAKE_MATCH_1}")
    math(EXPR checked "${checked} + 1")
    if(from STREQUAL "program")
      continue()
    endif()
    # A quoted name is looked up beside the including file first, then under src/ (and the
    # generated headers, which sit in the same folders).
    if(EXISTS "${KIV_SOURCE_DIR}/${dir}/${name}")
      cmake_path(SET target NORMALIZE "${dir}/${name}")
      folder_of("${target}" to)
    elseif(name MATCHES "^([^/]+)/" AND CMAKE_MATCH_1 IN_LIST layers)
      set(to "${CMAKE_MATCH_1}")
    else()
      set(to "")
    endif()
    if(to STREQUAL "" OR NOT to IN_LIST allowed)
      line_of("${content}" "${include}" n)
      if(to STREQUAL "")
        set(why "names no folder of src/")
      else()
        list(JOIN allowed ", " may)
        set(why "reaches ${to}; this file may include only ${may}")
      endif()
      string(APPEND faults "  ${file}:${n}: #include \"${name}\" ${why}\n")
    endif()
  endforeach()
endforeach()

list(LENGTH sources files)
if(files EQUAL 0 OR checked EQUAL 0)
  message(FATAL_ERROR "layering: found no includes under ${KIV_SOURCE_DIR}")
endif()
if(NOT faults STREQUAL "")
  message(FATAL_ERROR "layering: includes against the folders' order:\n${faults}")
endif()
message(STATUS "layering: ${checked} includes in ${files} files, each within its folder's rules")
