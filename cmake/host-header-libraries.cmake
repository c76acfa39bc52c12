# nlohmann/json and CLI11 are header-only: the cross build takes the host's headers, but
# only those two directories. The host packages' own CMake targets would put all of
# /usr/include on the cross compiler's path, where glibc's headers would shadow mingw's.
set(_kiv_host_headers "${CMAKE_BINARY_DIR}/host-headers")
file(MAKE_DIRECTORY "${_kiv_host_headers}")
foreach(_dir nlohmann CLI)
  if(NOT EXISTS "/usr/include/${_dir}")
    message(FATAL_ERROR "/usr/include/${_dir} is missing: run scripts/setup.sh")
  endif()
  file(CREATE_LINK "/usr/include/${_dir}" "${_kiv_host_headers}/${_dir}" SYMBOLIC)
endforeach()
foreach(_target nlohmann_json::nlohmann_json CLI11::CLI11)
  add_library(${_target} INTERFACE IMPORTED)
  set_target_properties(${_target} PROPERTIES
    INTERFACE_SYSTEM_INCLUDE_DIRECTORIES "${_kiv_host_headers}"
    INTERFACE_INCLUDE_DIRECTORIES "${_kiv_host_headers}")
endforeach()
