# Runs at install time: writes the systemd user unit of `vlxsim serve` for the prefix being
# installed to (its ExecStart names the program there), from VLXSIM_UNIT_TEMPLATE, into
# VLXSIM_UNIT_DIR under the prefix.
set(VLXSIM_PROGRAM "${CMAKE_INSTALL_PREFIX}/${VLXSIM_BINDIR}/vlxsim")
set(destination "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${VLXSIM_UNIT_DIR}/vlxsim-serve.service")
message(STATUS "Installing: ${destination}")
configure_file("${VLXSIM_UNIT_TEMPLATE}" "${destination}" @ONLY)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${destination}")
