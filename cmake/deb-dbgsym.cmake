# Run by cpack after it has built the packages (CPACK_POST_BUILD_SCRIPTS, cmake/packaging.cmake):
# its debug-symbols package lightnode-dbgsym_<version>_<arch>.ddeb is built again as debhelper
# makes one: md5sums with the package's own paths (cpack writes its staging paths there), the
# debug file not executable, /usr/share/doc/lightnode-dbgsym a link to lightnode's documents.
# SOURCE_DATE_EPOCH (set by cpack's project config) gives dpkg-deb its time stamps.
foreach(ddeb IN LISTS CPACK_PACKAGE_FILES)
  if(NOT ddeb MATCHES "-dbgsym_[^/]*\\.ddeb$")
    continue()
  endif()
  set(tree "${ddeb}.tree")
  file(REMOVE_RECURSE "${tree}")
  execute_process(COMMAND dpkg-deb -R "${ddeb}" "${tree}" RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "dbgsym: dpkg-deb -R ${ddeb} failed")
  endif()
  file(GLOB_RECURSE debug_files "${tree}/usr/lib/debug/*")
  foreach(f IN LISTS debug_files)
    file(CHMOD "${f}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  endforeach()
  file(MAKE_DIRECTORY "${tree}/usr/share/doc")
  file(CREATE_LINK lightnode "${tree}/usr/share/doc/lightnode-dbgsym" SYMBOLIC)
  file(STRINGS "${tree}/DEBIAN/control" control)
  list(FILTER control EXCLUDE REGEX "^Package-Type:")
  list(JOIN control "\n" control)
  file(WRITE "${tree}/DEBIAN/control" "${control}\n")
  execute_process(
    COMMAND sh -c "find usr -type f | LC_ALL=C sort | xargs md5sum > DEBIAN/md5sums"
    WORKING_DIRECTORY "${tree}" RESULT_VARIABLE result)
  file(REMOVE "${ddeb}")
  execute_process(COMMAND dpkg-deb --root-owner-group -Zxz --build "${tree}" "${ddeb}"
    OUTPUT_QUIET RESULT_VARIABLE result2)
  if(NOT result EQUAL 0 OR NOT result2 EQUAL 0)
    message(FATAL_ERROR "dbgsym: building ${ddeb} failed")
  endif()
  file(REMOVE_RECURSE "${tree}")
endforeach()
