# The Python package (python/vlxsim/) as Debian installs one: its modules under dist-packages,
# beside the metadata of an installed distribution (vlxsim-VERSION.dist-info) whose
# entry_points.txt registers the pytest plugin, so that pytest finds it with nothing more.
# What the metadata says is read from python/pyproject.toml, which `pip install ./python` reads.

set(python_project ${PROJECT_SOURCE_DIR}/python/pyproject.toml)
file(READ ${python_project} pyproject)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${python_project})
foreach(key version description requires-python)
    string(REGEX MATCH "\n${key} *= *\"([^\"]*)\"" found "${pyproject}")
    if(NOT found)
        message(FATAL_ERROR "${python_project} has no ${key}")
    endif()
    string(MAKE_C_IDENTIFIER "python_${key}" variable)
    set(${variable} "${CMAKE_MATCH_1}")
endforeach()
set(python_summary "${python_description}")
set(python_requires "${python_requires_python}")
# One version for the library and its binding: the package depends on libvlxsdk1 of this one.
if(NOT python_version STREQUAL PROJECT_VERSION)
    message(FATAL_ERROR "${python_project} gives version ${python_version}, the project ${PROJECT_VERSION}")
endif()
# The entry points, each "name = module" line of a [project.entry-points.GROUP] table.
string(REGEX MATCHALL "\n\\[project\\.entry-points\\.[^]]+\\][^[]*" entry_tables "${pyproject}")
set(python_entry_points "")
foreach(table ${entry_tables})
    string(REGEX MATCH "entry-points\\.([^]]+)\\]" ignored "${table}")
    string(APPEND python_entry_points "[${CMAKE_MATCH_1}]\n")
    string(REGEX MATCHALL "\n[A-Za-z0-9_.-]+ *= *\"[^\"]+\"" entries "${table}")
    foreach(entry ${entries})
        string(REGEX REPLACE "\n([^ =]+) *= *\"([^\"]+)\"" "\\1 = \\2\n" entry "${entry}")
        string(APPEND python_entry_points "${entry}")
    endforeach()
endforeach()
if(NOT python_entry_points MATCHES "\\[pytest11\\]\n[^[]+")
    message(FATAL_ERROR "${python_project} registers no pytest plugin (pytest11)")
endif()

set(python_dist_info ${CMAKE_CURRENT_BINARY_DIR}/vlxsim-${python_version}.dist-info)
configure_file(python/METADATA.in ${python_dist_info}/METADATA @ONLY)
file(CONFIGURE OUTPUT ${python_dist_info}/entry_points.txt CONTENT "${python_entry_points}" @ONLY)

# Debian's place for modules of every Python 3, whatever the prefix.
set(python_dist_packages lib/python3/dist-packages)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/python/vlxsim DESTINATION ${python_dist_packages}
    COMPONENT python FILES_MATCHING PATTERN "*.py" PATTERN "__pycache__" EXCLUDE)
install(DIRECTORY ${python_dist_info} DESTINATION ${python_dist_packages} COMPONENT python)

set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-vlxsim)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_PYTHON_DESCRIPTION "simulated I/O library of DO modules: Python binding and pytest plugin
The Python package vlxsim drives the simulated backplane of libvlxsdk1 through
its exported C interface (ctypes): a private or shared backplane, its slots'
calls, faults, the manual clock and the events of its rings, with errors as
exceptions. Its pytest plugin gives fixtures of a backplane and of a program
under test, and expectations with the meaning of vlxsim run's.")
set(CPACK_COMPONENT_PYTHON_DEPENDS library expect)
if(python_requires_python MATCHES "^>= *([0-9.]+)$")
    set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "python3 (>= ${CMAKE_MATCH_1})")
else()
    set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "python3")
endif()
set(CPACK_DEBIAN_PYTHON_PACKAGE_RECOMMENDS "python3-pytest")
set(CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_SOURCE_DIR}/python/postinst
    ${CMAKE_CURRENT_SOURCE_DIR}/python/prerm)
