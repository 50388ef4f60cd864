# Runs at install time: writes the systemd user unit of `vlxsim serve` for the prefix being
# installed to (its ExecStart names the program there, its Documentation the man page), from
# VLXSIM_UNIT_TEMPLATE, into VLXSIM_UNIT_DIR under the prefix.
set(VLXSIM_PROGRAM "${CMAKE_INSTALL_PREFIX}/${VLXSIM_BINDIR}/vlxsim")
# man finds vlxsim(1) by its name only where its default path looks; in any other prefix the
# unit names the page by its path, which man opens (`man PATH`, as systemctl help and
# systemd-analyze verify call it).
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr" OR CMAKE_INSTALL_PREFIX STREQUAL "/usr/local")
    set(VLXSIM_MAN_PAGE "man:vlxsim(1)")
elseif(IS_ABSOLUTE "${VLXSIM_MANDIR}")
    set(VLXSIM_MAN_PAGE "man:${VLXSIM_MANDIR}/man1/vlxsim.1.gz")
else()
    set(VLXSIM_MAN_PAGE "man:${CMAKE_INSTALL_PREFIX}/${VLXSIM_MANDIR}/man1/vlxsim.1.gz")
endif()
set(destination "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${VLXSIM_UNIT_DIR}/vlxsim-serve.service")
message(STATUS "Installing: ${destination}")
configure_file("${VLXSIM_UNIT_TEMPLATE}" "${destination}" @ONLY)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${destination}")
