# Included by cpack (CPACK_PROJECT_CONFIG_FILE, written by cmake/packaging.cmake): the package's
# Depends get the libraries that the built binary needs, as dpkg-shlibdeps finds them, before
# what cmake/packaging.cmake names itself.
#
# In a cross build dpkg-shlibdeps finds the target's libraries in the cross toolchain's
# packages (libc6-armhf-cross, ...), whose shlibs name the real packages with an architecture
# (libc6:armhf) or under their cross name: on the board they are libc6, libgcc-s1, ...
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()
get_filename_component(_dir "${LIGHTNODE_SHLIBDEPS_BINARY}" DIRECTORY)
set(_dir "${_dir}/CMakeFiles/lightnode-shlibdeps")
file(MAKE_DIRECTORY "${_dir}/debian")
file(WRITE "${_dir}/debian/control" "Source: lightnode\n\nPackage: lightnode\nArchitecture: any\n")
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env LC_ALL=C DEB_HOST_ARCH=${LIGHTNODE_DEB_ARCH}
          dpkg-shlibdeps -O ${LIGHTNODE_SHLIBDEPS_LIBDIRS} "-e${LIGHTNODE_SHLIBDEPS_BINARY}"
  WORKING_DIRECTORY "${_dir}"
  OUTPUT_VARIABLE _out ERROR_VARIABLE _err RESULT_VARIABLE _result
  OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT _result EQUAL 0 OR NOT _out MATCHES "^shlibs:Depends=(.+)$")
  message(FATAL_ERROR "dpkg-shlibdeps on ${LIGHTNODE_SHLIBDEPS_BINARY} failed:\n${_out}\n${_err}")
endif()
set(_depends "${CMAKE_MATCH_1}")
string(REGEX REPLACE ":${LIGHTNODE_DEB_ARCH}([ ,]|$)" "\\1" _depends "${_depends}")
string(REGEX REPLACE "-${LIGHTNODE_DEB_ARCH}-cross([ ,]|$)" "\\1" _depends "${_depends}")
set(CPACK_DEBIAN_PACKAGE_DEPENDS "${_depends}, ${CPACK_DEBIAN_PACKAGE_DEPENDS}")
message(STATUS "lightnode: Depends: ${CPACK_DEBIAN_PACKAGE_DEPENDS}")
