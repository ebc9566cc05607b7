# Boost.Asio and Boost.Beast are header-only: the cross build uses Debian's
# headers through a folder in the build tree that holds nothing but boost/,
# so none of the host's other headers can stand in for the target's.
set(DOVRIN_BOOST_HEADERS /usr/include/boost CACHE PATH "Boost's header folder (boost/) for the target build")
set(dovrin_boost_version_file ${DOVRIN_BOOST_HEADERS}/version.hpp)
if(NOT EXISTS ${dovrin_boost_version_file})
  message(FATAL_ERROR "No Boost headers at ${DOVRIN_BOOST_HEADERS} (Debian: libboost1.81-dev)")
endif()
file(STRINGS ${dovrin_boost_version_file} dovrin_boost_version REGEX "^#define BOOST_VERSION [0-9]+")
string(REGEX REPLACE "^#define BOOST_VERSION ([0-9]+).*" "\\1" dovrin_boost_version "${dovrin_boost_version}")
if(dovrin_boost_version LESS 108100)
  message(FATAL_ERROR "Boost ${dovrin_boost_version} at ${DOVRIN_BOOST_HEADERS}; 1.81 or later is needed")
endif()

set(dovrin_boost_include ${CMAKE_BINARY_DIR}/boost-include)
file(MAKE_DIRECTORY ${dovrin_boost_include})
file(CREATE_LINK ${DOVRIN_BOOST_HEADERS} ${dovrin_boost_include}/boost SYMBOLIC)

add_library(Boost::headers INTERFACE IMPORTED GLOBAL)
set_target_properties(Boost::headers PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${dovrin_boost_include})
if(WIN32)
  # Asio on Winsock: the Windows API the build targets, and the two socket
  # libraries.
  set_target_properties(Boost::headers PROPERTIES INTERFACE_LINK_LIBRARIES "dovrin-windows-api;ws2_32;mswsock")
endif()
