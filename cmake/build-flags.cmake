# Compiler and linker flags of the builds that ship, and of every build tested as shipped.
#
# Hardening (LIGHTNODE_HARDENING, on unless the build is sanitized or fuzzed): Debian's build
# flags as dpkg-buildflags gives them with hardening=+all for the target architecture, and
# what that older dpkg does not give yet: -fstack-clash-protection, -fcf-protection (amd64),
# PIE. Without dpkg-buildflags the same list is used as is. _FORTIFY_SOURCE only works with
# optimisation, so a Debug build goes without it.
#
# On 32-bit targets (armhf) time_t and file offsets are 64 bits wide, so that the frame log's
# time line goes on past January 2038 and a log file may pass 2 GiB.
#
# Reproducible: the source and build paths are mapped to "." in the debug information and in
# __FILE__, so that two trees at different paths give the same binary (and build ID).

if(LIGHTNODE_SANITIZE OR LIGHTNODE_FUZZ)
  set(_lightnode_hardening_default OFF)
else()
  set(_lightnode_hardening_default ON)
endif()
option(LIGHTNODE_HARDENING "Build with Debian's hardening flags" ${_lightnode_hardening_default})

if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  add_compile_definitions(_FILE_OFFSET_BITS=64 _TIME_BITS=64)
endif()

# The later map wins for the build tree inside the source tree.
add_compile_options(-ffile-prefix-map=${PROJECT_SOURCE_DIR}=. -ffile-prefix-map=${PROJECT_BINARY_DIR}=.)

if(NOT LIGHTNODE_HARDENING)
  return()
endif()

if(CPACK_DEBIAN_PACKAGE_ARCHITECTURE)
  set(_lightnode_deb_arch ${CPACK_DEBIAN_PACKAGE_ARCHITECTURE})
else()
  execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE _lightnode_deb_arch
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()

set(_lightnode_cxxflags -fstack-protector-strong -Wformat -Werror=format-security)
set(_lightnode_cppflags -D_FORTIFY_SOURCE=2)
set(_lightnode_ldflags -Wl,-z,relro -Wl,-z,now)
find_program(LIGHTNODE_DPKG_BUILDFLAGS dpkg-buildflags)
if(LIGHTNODE_DPKG_BUILDFLAGS AND _lightnode_deb_arch)
  foreach(kind CXXFLAGS CPPFLAGS LDFLAGS)
    execute_process(
      COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
              DEB_HOST_ARCH=${_lightnode_deb_arch} ${LIGHTNODE_DPKG_BUILDFLAGS} --get ${kind}
      OUTPUT_VARIABLE _flags OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _result ERROR_QUIET)
    if(NOT _result EQUAL 0)
      message(FATAL_ERROR "dpkg-buildflags --get ${kind} failed")
    endif()
    separate_arguments(_flags UNIX_COMMAND "${_flags}")
    # Optimisation and debug information come from CMAKE_BUILD_TYPE, the path map from above.
    list(FILTER _flags EXCLUDE REGEX "^(-O.*|-g.*|-ffile-prefix-map=.*|-fdebug-prefix-map=.*)$")
    string(TOLOWER ${kind} _kind)
    set(_lightnode_${_kind} ${_flags})
  endforeach()
endif()
# What this dpkg may not know yet.
list(APPEND _lightnode_cxxflags -fstack-clash-protection)
if(_lightnode_deb_arch STREQUAL "amd64")
  list(APPEND _lightnode_cxxflags -fcf-protection)
  # Debian 12's glibc start files (Scrt1.o, crti.o, crtn.o) carry no CET note, so the linker
  # would drop the IBT and SHSTK marks of our own objects. That glibc and its libc.so.6 are
  # built without CET, so the mark changes nothing there at run time (CET needs every object
  # of the process marked); it records what the compiled code supports.
  list(APPEND _lightnode_ldflags -Wl,-z,ibt -Wl,-z,shstk)
endif()
foreach(required -fstack-protector-strong -D_FORTIFY_SOURCE=2 -Wl,-z,relro -Wl,-z,now)
  if(NOT required IN_LIST _lightnode_cxxflags AND NOT required IN_LIST _lightnode_cppflags
     AND NOT required IN_LIST _lightnode_ldflags)
    message(FATAL_ERROR "hardening: ${required} missing from dpkg-buildflags")
  endif()
endforeach()
list(REMOVE_DUPLICATES _lightnode_cxxflags)

list(FILTER _lightnode_cppflags EXCLUDE REGEX "^-D_FORTIFY_SOURCE=")
add_compile_options(${_lightnode_cxxflags} ${_lightnode_cppflags}
  $<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=2>)
add_link_options(${_lightnode_ldflags})
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
include(CheckPIESupported)
check_pie_supported()
message(STATUS "hardening: ${_lightnode_cxxflags} ${_lightnode_cppflags} -D_FORTIFY_SOURCE=2 "
               "${_lightnode_ldflags} PIE")
