# Runs at install time: writes vlxsdk.pc for the prefix being installed to, from the template
# the build filled in (VLXSDK_PC_TEMPLATE), into VLXSDK_PC_DIR under the prefix.
set(prefix "${CMAKE_INSTALL_PREFIX}")
set(destination "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${VLXSDK_PC_DIR}/vlxsdk.pc")
message(STATUS "Installing: ${destination}")
configure_file("${VLXSDK_PC_TEMPLATE}" "${destination}" @ONLY)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${destination}")
