# Installation and the Debian package.
#
#   cmake --install build [--prefix /usr]       binary, units, udev rule, scripts, man page, DBC
#   (cd build && cpack)                         build/lightnode_<version>_<arch>.deb
#
# Everything lands below the prefix, where systemd, udev, systemd-networkd and systemd-sysusers
# look for packaged files (/usr/lib/..., or /usr/local/lib/... for a local install). Only the
# package runs the maintainer scripts that create the user and enable the service.

include(GNUInstallDirs)

set(LIGHTNODE_DEPLOY_DIR ${PROJECT_SOURCE_DIR}/deploy)
set(LIGHTNODE_COMPONENT lightnode)

install(TARGETS lightnode RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT ${LIGHTNODE_COMPONENT})
install(PROGRAMS ${LIGHTNODE_DEPLOY_DIR}/lightnode-prepare
  DESTINATION lib/lightnode COMPONENT ${LIGHTNODE_COMPONENT})
install(FILES ${LIGHTNODE_DEPLOY_DIR}/60-lightnode.rules
  DESTINATION lib/udev/rules.d COMPONENT ${LIGHTNODE_COMPONENT})
install(FILES ${LIGHTNODE_DEPLOY_DIR}/80-lightnode-can0.network
  DESTINATION lib/systemd/network COMPONENT ${LIGHTNODE_COMPONENT})
install(FILES ${LIGHTNODE_DEPLOY_DIR}/lightnode.sysusers
  DESTINATION lib/sysusers.d RENAME lightnode.conf COMPONENT ${LIGHTNODE_COMPONENT})
install(FILES ${LIGHTNODE_DEPLOY_DIR}/lightnode.tmpfiles
  DESTINATION lib/tmpfiles.d RENAME lightnode.conf COMPONENT ${LIGHTNODE_COMPONENT})
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/README.md
  DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT ${LIGHTNODE_COMPONENT})
install(FILES ${LIGHTNODE_DEPLOY_DIR}/lightnode.dbc
  DESTINATION ${CMAKE_INSTALL_DATADIR}/lightnode COMPONENT ${LIGHTNODE_COMPONENT})
# lintian's verdict on the one systemctl call of postinst (why it is there: in the file).
install(FILES ${LIGHTNODE_DEPLOY_DIR}/debian/lintian-overrides
  DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME lightnode COMPONENT ${LIGHTNODE_COMPONENT})
# The board's own settings (LIGHTNODE_NAME), where the unit reads them whatever the prefix; the
# package marks the file a conffile, so that an upgrade keeps what the board has there.
install(FILES ${LIGHTNODE_DEPLOY_DIR}/lightnode.default
  DESTINATION /etc/default RENAME lightnode COMPONENT ${LIGHTNODE_COMPONENT})

# The man page with this version, and the changelog, compressed as Debian wants them: gzip -9,
# no name or time stamp inside, so that a rebuild gives the same bytes.
set(LIGHTNODE_GENERATED ${CMAKE_CURRENT_BINARY_DIR}/deploy)
configure_file(${LIGHTNODE_DEPLOY_DIR}/lightnode.8.in ${LIGHTNODE_GENERATED}/lightnode.8 @ONLY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${LIGHTNODE_DEPLOY_DIR}/debian/changelog)
foreach(pair "lightnode.8|${LIGHTNODE_GENERATED}/lightnode.8"
             "changelog|${LIGHTNODE_DEPLOY_DIR}/debian/changelog")
  string(REPLACE "|" ";" pair "${pair}")
  list(GET pair 0 name)
  list(GET pair 1 source)
  execute_process(COMMAND gzip -9 -n -c ${source}
    OUTPUT_FILE ${LIGHTNODE_GENERATED}/${name}.gz RESULT_VARIABLE _lightnode_gzip)
  if(NOT _lightnode_gzip EQUAL 0)
    message(FATAL_ERROR "packaging: gzip ${source} failed")
  endif()
endforeach()
install(FILES ${LIGHTNODE_GENERATED}/lightnode.8.gz
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man8 COMPONENT ${LIGHTNODE_COMPONENT})
install(FILES ${LIGHTNODE_GENERATED}/changelog.gz ${LIGHTNODE_DEPLOY_DIR}/debian/copyright
  DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT ${LIGHTNODE_COMPONENT})

# The units name the installed binary and script, so they are filled in at install time, for the
# prefix actually used (cpack installs with /usr, a plain cmake --install with /usr/local).
set(LIGHTNODE_UNITS_OUT ${CMAKE_CURRENT_BINARY_DIR}/deploy)
install(CODE "
  set(LIGHTNODE_DEPLOY_DIR [[${LIGHTNODE_DEPLOY_DIR}]])
  set(LIGHTNODE_UNITS_OUT [[${LIGHTNODE_UNITS_OUT}]])
  set(LIGHTNODE_BINDIR [[${CMAKE_INSTALL_BINDIR}]])
  set(LIGHTNODE_DOCDIR [[${CMAKE_INSTALL_DOCDIR}]])
" COMPONENT ${LIGHTNODE_COMPONENT})
install(CODE [[
  set(BINDIR "${CMAKE_INSTALL_PREFIX}/${LIGHTNODE_BINDIR}")
  set(PKGLIBDIR "${CMAKE_INSTALL_PREFIX}/lib/lightnode")
  set(UNITDIR "${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
  set(DOCDIR "${CMAKE_INSTALL_PREFIX}/${LIGHTNODE_DOCDIR}")
  foreach(unit lightnode.service lightnode-prepare.service)
    configure_file("${LIGHTNODE_DEPLOY_DIR}/${unit}.in" "${LIGHTNODE_UNITS_OUT}/${unit}" @ONLY)
    file(INSTALL "${LIGHTNODE_UNITS_OUT}/${unit}" DESTINATION "${UNITDIR}"
      PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  endforeach()
]] COMPONENT ${LIGHTNODE_COMPONENT})

# Debian package. Only the lightnode component goes in: nothing that a test dependency installs.
if(NOT CPACK_DEBIAN_PACKAGE_ARCHITECTURE)
  execute_process(COMMAND dpkg --print-architecture
    OUTPUT_VARIABLE CPACK_DEBIAN_PACKAGE_ARCHITECTURE OUTPUT_STRIP_TRAILING_WHITESPACE)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};${PROJECT_NAME};${LIGHTNODE_COMPONENT};/")
set(CPACK_PACKAGE_NAME lightnode)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "SAE J1939 node that shows a vehicle's lights on four PWM LEDs")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
"lightnode joins a J1939 network on a CAN interface (can0 at 250 kbit/s),
claims a source address, turns CCVS and OEL messages into four lamp states,
drives four LEDs through the sysfs PWM class and broadcasts the lamp states.
The package runs it as the unprivileged service lightnode.service, after
lightnode-prepare.service has set up the PWM outputs.")
set(CPACK_PACKAGE_CONTACT "lightnode maintainers <maintainers@lightnode.invalid>")
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The libraries come from the binary (dpkg-shlibdeps, cmake/deb-shlibdeps.cmake, at cpack
# time); systemd runs the node and creates its user, udev grants it the PWM files.
set(CPACK_DEBIAN_PACKAGE_DEPENDS systemd)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS udev)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${LIGHTNODE_DEPLOY_DIR}/debian/conffiles
  ${LIGHTNODE_DEPLOY_DIR}/debian/postinst
  ${LIGHTNODE_DEPLOY_DIR}/debian/prerm
  ${LIGHTNODE_DEPLOY_DIR}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# The binary ships stripped, with a debug link to its debug information in lightnode-dbgsym
# (/usr/lib/debug/.build-id/), as dh_strip does; cpack strips it itself for that.
set(CPACK_STRIP_FILES FALSE)
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
set(CPACK_OBJCOPY_EXECUTABLE ${CMAKE_OBJCOPY})
set(CPACK_READELF_EXECUTABLE ${CMAKE_READELF})

# Reproducible: every time stamp in the packages is the last commit's ($SOURCE_DATE_EPOCH when
# set; the changelog's date in a tree without its history), read when cpack runs.
# A cross build's libraries are in its sysroot.
set(_lightnode_libdirs)
if(CMAKE_CROSSCOMPILING)
  foreach(dir IN LISTS CMAKE_FIND_ROOT_PATH)
    list(APPEND _lightnode_libdirs -l${dir}/lib)
  endforeach()
endif()
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/deb-dbgsym.cmake)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_BINARY_DIR}/CPackLightnode.cmake)
file(GENERATE OUTPUT ${CPACK_PROJECT_CONFIG_FILE} CONTENT "
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  execute_process(COMMAND git -C [[${PROJECT_SOURCE_DIR}]] log -1 --format=%ct
    OUTPUT_VARIABLE _epoch OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _result ERROR_QUIET)
  if(NOT _result EQUAL 0 OR NOT _epoch MATCHES \"^[0-9]+$\")
    execute_process(COMMAND dpkg-parsechangelog -l [[${LIGHTNODE_DEPLOY_DIR}/debian/changelog]]
      -STimestamp OUTPUT_VARIABLE _epoch OUTPUT_STRIP_TRAILING_WHITESPACE)
  endif()
  if(NOT _epoch MATCHES \"^[0-9]+$\")
    message(FATAL_ERROR \"lightnode: no time for the packages: set SOURCE_DATE_EPOCH\")
  endif()
  set(ENV{SOURCE_DATE_EPOCH} \${_epoch})
endif()
set(LIGHTNODE_SHLIBDEPS_BINARY [[$<TARGET_FILE:lightnode>]])
set(LIGHTNODE_DEB_ARCH ${CPACK_DEBIAN_PACKAGE_ARCHITECTURE})
set(LIGHTNODE_SHLIBDEPS_LIBDIRS [[${_lightnode_libdirs}]])
include([[${PROJECT_SOURCE_DIR}/cmake/deb-shlibdeps.cmake]])
")
include(CPack)

if(LIGHTNODE_TESTS)
  add_test(NAME packaging.prepare
    COMMAND sh ${PROJECT_SOURCE_DIR}/tests/packaging/test-prepare ${LIGHTNODE_DEPLOY_DIR}/lightnode-prepare)
  add_test(NAME packaging.udev_rule
    COMMAND sh ${PROJECT_SOURCE_DIR}/tests/packaging/test-udev-rule ${LIGHTNODE_DEPLOY_DIR}/60-lightnode.rules)
  add_test(NAME packaging.deb
    COMMAND sh ${PROJECT_SOURCE_DIR}/tests/packaging/check-deb ${CMAKE_BINARY_DIR})
  # The message database against the real node on the bus, in the test VM.
  add_test(NAME packaging.dbc
    COMMAND /usr/bin/python3 ${PROJECT_SOURCE_DIR}/tests/packaging/test-dbc
            ${LIGHTNODE_DEPLOY_DIR}/lightnode.dbc $<TARGET_FILE:lightnode> ${LIGHTNODE_VM_ARCH})
  # The dbc check boots the VM; the others are scripts of seconds (the .deb one runs lintian).
  set_tests_properties(packaging.dbc PROPERTIES TIMEOUT 600)
  set_tests_properties(packaging.prepare packaging.udev_rule PROPERTIES TIMEOUT 120)
  set_tests_properties(packaging.deb PROPERTIES TIMEOUT 600)
  # The same packages from another tree at another path.
  add_test(NAME packaging.reproducible
    COMMAND sh ${PROJECT_SOURCE_DIR}/tests/packaging/test-reproducible ${CMAKE_BINARY_DIR})
  set_tests_properties(packaging.reproducible PROPERTIES TIMEOUT 900)
  set_tests_properties(packaging.prepare packaging.udev_rule packaging.deb packaging.dbc
    packaging.reproducible PROPERTIES LABELS packaging)
  # piuparts in a chroot of this machine's architecture: the amd64 package.
  if(NOT CMAKE_CROSSCOMPILING)
    add_test(NAME packaging.piuparts
      COMMAND ${PROJECT_SOURCE_DIR}/tests/packaging/test-piuparts ${CMAKE_BINARY_DIR})
    set_tests_properties(packaging.piuparts PROPERTIES LABELS packaging TIMEOUT 900 RUN_SERIAL TRUE)
  endif()
  set_tests_properties(packaging.udev_rule PROPERTIES SKIP_RETURN_CODE 77)
endif()
