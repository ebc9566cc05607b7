# nghttp2 for a Windows target. Debian ships no Windows build of it, so the
# library is compiled from Debian's own source package of the version that the
# Linux build links (with Debian's patches), which scripts/deps fetches, checks
# and unpacks into .deps-cache/. nghttp2's own CMake builds the static library
# alone (no programs, tests, Python or documentation) inside this build folder.
#
# Defines the imported target dovrin::nghttp2. Include it only when building
# for Windows; the Linux build links Debian's libnghttp2-dev through pkg-config.
#
# DOVRIN_NGHTTP2_SOURCE_DIR may name another unpacked nghttp2 source tree.

include_guard(GLOBAL)

if(NOT WIN32)
  message(FATAL_ERROR "nghttp2-windows.cmake builds nghttp2 for a Windows target only")
endif()

set(DOVRIN_NGHTTP2_SOURCE_DIR "" CACHE PATH "Unpacked nghttp2 source for the Windows build (default: from scripts/deps)")
set(nghttp2_source ${DOVRIN_NGHTTP2_SOURCE_DIR})
if(NOT nghttp2_source)
  # The version the Linux build uses is the one of the build machine's package.
  execute_process(
    COMMAND dpkg-query -W [=[-f=${source:Package}/${source:Version}]=] libnghttp2-dev
    OUTPUT_VARIABLE nghttp2_package
    RESULT_VARIABLE nghttp2_query
    ERROR_QUIET)
  if(NOT nghttp2_query EQUAL 0 OR nghttp2_package STREQUAL "")
    message(FATAL_ERROR "libnghttp2-dev is not installed, so the nghttp2 version to build for Windows is unknown: "
                        "run bash scripts/deps, or set DOVRIN_NGHTTP2_SOURCE_DIR")
  endif()
  cmake_path(GET CMAKE_CURRENT_LIST_DIR PARENT_PATH repository)
  set(nghttp2_source ${repository}/.deps-cache/${nghttp2_package}/source)
  if(NOT EXISTS ${repository}/.deps-cache/${nghttp2_package}/checked)
    message(FATAL_ERROR "the nghttp2 source (${nghttp2_package}) is not in ${repository}/.deps-cache: "
                        "run bash scripts/deps")
  endif()
endif()
if(NOT EXISTS ${nghttp2_source}/lib/includes/nghttp2/nghttp2.h)
  message(FATAL_ERROR "${nghttp2_source} does not hold an nghttp2 source tree")
endif()

# The same compilers and target as this build; the optional libraries that
# nghttp2 looks for would only enable its programs, so none is looked for.
set(nghttp2_args
  -DCMAKE_BUILD_TYPE=Release
  -DCMAKE_C_COMPILER=${CMAKE_C_COMPILER}
  -DCMAKE_CXX_COMPILER=${CMAKE_CXX_COMPILER}
  -DENABLE_LIB_ONLY=ON
  -DENABLE_STATIC_LIB=ON
  -DENABLE_SHARED_LIB=OFF
  -DENABLE_DOC=OFF
  -DENABLE_FAILMALLOC=OFF
  -DENABLE_HTTP3=OFF
  -DWITH_LIBXML2=OFF
  -DWITH_JEMALLOC=OFF
  # MinGW's threads library offers clock_gettime, and with both it and
  # GetTickCount64 present this nghttp2 calls a fallback that it compiled out
  # (an undefined time_now_sec at link time). Its Windows clock is the one
  # meant for Windows anyway.
  -DHAVE_CLOCK_GETTIME:INTERNAL=0)
if(CMAKE_TOOLCHAIN_FILE)
  list(APPEND nghttp2_args -DCMAKE_TOOLCHAIN_FILE=${CMAKE_TOOLCHAIN_FILE})
else()
  list(APPEND nghttp2_args -DCMAKE_SYSTEM_NAME=${CMAKE_SYSTEM_NAME} -DCMAKE_RC_COMPILER=${CMAKE_RC_COMPILER})
endif()
foreach(package Python3 OpenSSL Libev Libcares ZLIB Libngtcp2 Libngtcp2_crypto_openssl Libnghttp3 Systemd
                Jansson Libevent LibXml2 Jemalloc CUnit)
  list(APPEND nghttp2_args -DCMAKE_DISABLE_FIND_PACKAGE_${package}=ON)
endforeach()

include(ExternalProject)
# One build folder per source tree: a build folder remembers its source, so a
# new package version must not reuse the old one's.
string(SHA1 source_key "${nghttp2_source}")
string(SUBSTRING ${source_key} 0 8 source_key)
set(nghttp2_build ${CMAKE_BINARY_DIR}/third_party/nghttp2-${source_key})
set(nghttp2_library ${nghttp2_build}/lib/${CMAKE_STATIC_LIBRARY_PREFIX}nghttp2${CMAKE_STATIC_LIBRARY_SUFFIX})
ExternalProject_Add(dovrin-nghttp2-build
  PREFIX ${nghttp2_build}-steps
  SOURCE_DIR ${nghttp2_source}
  BINARY_DIR ${nghttp2_build}
  CMAKE_ARGS ${nghttp2_args}
  BUILD_COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR> --target nghttp2_static
  INSTALL_COMMAND ""
  BUILD_BYPRODUCTS ${nghttp2_library}
  # Never write into the shared source tree.
  DOWNLOAD_COMMAND ""
  UPDATE_COMMAND ""
  PATCH_COMMAND "")

# nghttp2ver.h is generated into the build tree, nghttp2.h stays in the source.
file(MAKE_DIRECTORY ${nghttp2_build}/lib/includes)
add_library(dovrin::nghttp2 STATIC IMPORTED GLOBAL)
set_target_properties(dovrin::nghttp2 PROPERTIES
  IMPORTED_LOCATION ${nghttp2_library}
  INTERFACE_INCLUDE_DIRECTORIES "${nghttp2_source}/lib/includes;${nghttp2_build}/lib/includes"
  # Without it the header declares every function as imported from a DLL.
  INTERFACE_COMPILE_DEFINITIONS NGHTTP2_STATICLIB)
add_dependencies(dovrin::nghttp2 dovrin-nghttp2-build)
