# Run by cpack after it made the packages (CPACK_POST_BUILD_SCRIPTS): each
# .deb is unpacked and packed again by dpkg-deb with every file's time, and
# the archives' own, the commit's (SOURCE_DATE_EPOCH), owned by root and in
# name order, so that two builds of one commit give the same bytes.
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT package MATCHES "\\.deb$")
    continue()
  endif()
  set(tree ${package}.tree)
  file(REMOVE_RECURSE ${tree})
  execute_process(
    COMMAND dpkg-deb -R ${package} ${tree}
    COMMAND_ERROR_IS_FATAL ANY)
  execute_process(
    COMMAND find ${tree} -exec touch -h -d @${CPACK_KVMD_SOURCE_DATE_EPOCH} {} +
    COMMAND_ERROR_IS_FATAL ANY)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${CPACK_KVMD_SOURCE_DATE_EPOCH}
      dpkg-deb --root-owner-group -Zxz --build ${tree} ${package}
    OUTPUT_QUIET
    COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE ${tree})
endforeach()
