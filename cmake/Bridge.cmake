# The repository's sample bridge folder (resources/bridge: workflows/manifest.json, the workflows,
# icon.svg) is copied beside the executable, where the Manager's bridge-folder search finds it
# when started from the build folder. configure_file makes CMake re-copy a file when it changes.
set(OM_BRIDGE_SOURCE_DIR "${CMAKE_SOURCE_DIR}/resources/bridge")
file(GLOB_RECURSE OM_BRIDGE_FILES CONFIGURE_DEPENDS RELATIVE "${OM_BRIDGE_SOURCE_DIR}" "${OM_BRIDGE_SOURCE_DIR}/*")
foreach(bridge_file IN LISTS OM_BRIDGE_FILES)
  configure_file("${OM_BRIDGE_SOURCE_DIR}/${bridge_file}" "${CMAKE_BINARY_DIR}/bin/${bridge_file}" COPYONLY)
endforeach()

# An installed Manager keeps its data in <prefix>/share/orvenmark-manager, which the search tries
# before the executable's folders.
include(GNUInstallDirs)
install(TARGETS orvenmark-manager RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(DIRECTORY "${OM_BRIDGE_SOURCE_DIR}/" DESTINATION "${CMAKE_INSTALL_DATADIR}/orvenmark-manager")
