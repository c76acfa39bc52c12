# The NATS bridge's two libraries, libnats and OpenSSL's libcrypto (for the machines' ed25519
# nkeys). rook loads each by its SONAME only when a link first connects or a key is first made
# or read, so the build compiles against their headers and records their SONAMEs.
#
# Reads the option KIV_WITH_NATS. Sets kiv_with_nats (ON when both libraries were found) and,
# when it is ON, kiv_nats_soname, kiv_crypto_soname, kiv_nats_package (the Debian package that
# holds libnats) and the imported target PkgConfig::NATS; kiv_use_nats(<target>) then gives a
# target the headers and the SONAMEs.

set(kiv_with_nats OFF)
unset(kiv_nats_package)
unset(KIV_NATS_PACKAGE CACHE)
if(NOT KIV_WITH_NATS)
  return()
endif()

# Debian's CMake package of libnats names a static library it does not ship: ask pkg-config.
find_package(PkgConfig QUIET)
if(PKG_CONFIG_FOUND)
  pkg_check_modules(NATS QUIET IMPORTED_TARGET libnats)
endif()
find_package(OpenSSL QUIET COMPONENTS Crypto)
if(NOT NATS_FOUND OR NOT TARGET OpenSSL::Crypto)
  message(STATUS "libnats or libcrypto not found (Debian: libnats-dev, libssl-dev)")
  return()
endif()
set(kiv_with_nats ON)

# Sets <out> to the SONAME recorded in the shared library <file>; fails the configuration when
# there is none.
function(kiv_soname out file)
  execute_process(COMMAND ${CMAKE_OBJDUMP} -p ${file} OUTPUT_VARIABLE headers ERROR_QUIET)
  if(NOT headers MATCHES "SONAME +([^\n ]+)")
    message(FATAL_ERROR "cannot read the SONAME of ${file}")
  endif()
  set(${out} ${CMAKE_MATCH_1} PARENT_SCOPE)
endfunction()

find_library(kiv_nats_file NAMES nats HINTS ${NATS_LIBRARY_DIRS})
kiv_soname(kiv_nats_soname ${kiv_nats_file})
kiv_soname(kiv_crypto_soname ${OPENSSL_CRYPTO_LIBRARY})

# Debian names the package after the SONAME (libnats.so.3.4 is in libnats3.4); the package
# cannot learn it from the links, as rook loads the library only when it is needed.
string(REGEX REPLACE "^libnats\\.so\\.(.+)$" "libnats\\1" kiv_nats_package "${kiv_nats_soname}")
set(KIV_NATS_PACKAGE ${kiv_nats_package} CACHE INTERNAL "the Debian package holding libnats")

# Gives <target> the two libraries' headers and their SONAMEs (KIV_NATS_LIBRARY,
# KIV_CRYPTO_LIBRARY), and what loading a library at run time takes.
function(kiv_use_nats target)
  target_include_directories(${target} PRIVATE ${NATS_INCLUDE_DIRS} ${OPENSSL_INCLUDE_DIR})
  target_compile_definitions(${target} PRIVATE KIV_NATS_LIBRARY="${kiv_nats_soname}"
                                               KIV_CRYPTO_LIBRARY="${kiv_crypto_soname}")
  target_link_libraries(${target} PUBLIC ${CMAKE_DL_LIBS})
endfunction()
