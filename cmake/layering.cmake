# Reads every #include "..." under src/, scenarios/, bench/ and fuzz/ and fails, naming each
# file:line, when a folder reaches up or sideways, when a module of src/common reaches a later
# group of that folder, or when two files include each other. The folders depend one way only,
# each on the ones above it:
#
#   src/base      pure helpers: failure forms, text, JSON, Windows command lines; no system call
#   src/platform  the seam to the system: one file per system
#   src/io        files, file watches, SQLite
#   src/common    the home layout (perch_id, route, rookery, trace, when, markers, types),
#                 then the stores (spool, registry), then processes (win_spawn, verify), then the
#                 transport (protocol, listener, deliver): each group may include the groups
#                 before it
#   src/journal   the record of every message, written by the callers that know what happened
#                 (delivery returns what it did and records nothing)
#   src/bridge    the NATS bridge (rook's commands send to other machines through it)
#   src/rook      the messenger
#   src/testing   test support, linked into test programs only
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

# The folders of src/ in their order: each may include itself and the ones before it.
set(layers base platform io common journal bridge rook testing)
set(allowed "")
foreach(layer IN LISTS layers)
  list(APPEND allowed ${layer})
  set(allowed_${layer} ${allowed})
endforeach()
set(programs scenarios bench fuzz)

# The groups of src/common in their order, by module (a module's files share its group).
set(common_groups home stores processes transport)
set(common_home perch_id message_id route rookery trace when markers types version)
set(common_stores spool registry)
set(common_processes win_spawn verify)
set(common_transport protocol listener deliver)

# The rank of the group of src/common that `path` (relative to the checkout) belongs to, or ""
# when it is not a module of src/common that a group names.
function(common_rank path out)
  set(rank "")
  set(module "")
  if(path MATCHES "^src/common/([a-z0-9_]+)_posix_test\\.cpp$")
    set(module "${CMAKE_MATCH_1}")
  elseif(path MATCHES "^src/common/([a-z0-9_]+)_test\\.cpp$")
    set(module "${CMAKE_MATCH_1}")
  elseif(path MATCHES "^src/common/([a-z0-9_]+)\\.(h|cpp|h\\.in)$")
    set(module "${CMAKE_MATCH_1}")
  endif()
  if(NOT module STREQUAL "")
    set(i 0)
    foreach(group IN LISTS common_groups)
      if(module IN_LIST common_${group})
        set(rank ${i})
      endif()
      math(EXPR i "${i} + 1")
    endforeach()
  endif()
  set(${out} "${rank}" PARENT_SCOPE)
endfunction()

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
set(edges "")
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
    list(JOIN layers ", src/" known)
    string(APPEND faults "  ${file}: lies in no folder with rules here (src/${known})\n")
    continue()
  endif()
  set(from_rank "")
  if(from STREQUAL "common")
    common_rank("${file}" from_rank)
    if(from_rank STREQUAL "")
      string(APPEND faults "  ${file}: belongs to no group of src/common (cmake/layering.cmake)\n")
    endif()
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
    set(target "")
    if(EXISTS "${KIV_SOURCE_DIR}/${dir}/${name}")
      cmake_path(SET target NORMALIZE "${dir}/${name}")
      folder_of("${target}" to)
    elseif(name MATCHES "^([^/]+)/" AND CMAKE_MATCH_1 IN_LIST layers)
      set(to "${CMAKE_MATCH_1}")
      set(target "src/${name}")
    else()
      set(to "")
    endif()
    if(NOT target STREQUAL "")
      list(APPEND edges "${file}>${target}")
    endif()
    set(why "")
    if(to STREQUAL "" OR NOT to IN_LIST allowed)
      if(to STREQUAL "")
        set(why "names no folder of src/")
      else()
        list(JOIN allowed ", " may)
        set(why "reaches ${to}; this file may include only ${may}")
      endif()
    elseif(from STREQUAL "common" AND to STREQUAL "common" AND NOT from_rank STREQUAL "")
      common_rank("${target}" to_rank)
      if(NOT to_rank STREQUAL "" AND to_rank GREATER from_rank)
        list(GET common_groups ${from_rank} from_group)
        list(GET common_groups ${to_rank} to_group)
        set(why "reaches the ${to_group} group of src/common, which comes after this file's ${from_group} group")
      endif()
    endif()
    if(NOT why STREQUAL "")
      line_of("${content}" "${include}" n)
      string(APPEND faults "  ${file}:${n}: #include \"${name}\" ${why}\n")
    endif()
  endforeach()
endforeach()

# Two files that include each other: each needs the other to be read first.
foreach(edge IN LISTS edges)
  string(REPLACE ">" ";" pair "${edge}")
  list(GET pair 0 a)
  list(GET pair 1 b)
  if("${b}>${a}" IN_LIST edges AND a STRLESS b)
    string(APPEND faults "  ${a} and ${b} include each other\n")
  endif()
endforeach()

list(LENGTH sources files)
if(files EQUAL 0 OR checked EQUAL 0)
  message(FATAL_ERROR "layering: found no includes under ${KIV_SOURCE_DIR}")
endif()
if(NOT faults STREQUAL "")
  message(FATAL_ERROR "layering: includes against the folders' order:\n${faults}")
endif()
message(STATUS "layering: ${checked} includes in ${files} files, each within its folder's rules")
