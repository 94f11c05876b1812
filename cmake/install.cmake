# SPDX-License-Identifier: GPL-2.0-only
# What is installed beside the two commands (whose rules are in tools/lbdctl and tools/lbd-sim):
#
#   include/lbd/lbd_core.h                              the protocol, for daemon authors
#   share/man/man8/lbdctl.8, share/man/man1/lbd-sim.1   the manual pages, from docs/man/*.scd (scdoc)
#   share/bash-completion/completions/lbdctl            lbdctl's bash completion
#   lib/systemd/system/lbdctl.service                   `lbdctl run` as a service (LBD_SYSTEMD_UNIT_DIR)
#   share/doc/lbd/examples/lbdctl.yaml                  a configuration to start from
#   share/doc/lbd/examples/scenarios/*.yaml             the simulator's scenarios
#   share/doc/lbd/protocol.md, README.lbdctl.md, README.lbd-sim.md   the protocol and the tools' READMEs
include(GNUInstallDirs)

install(FILES ${PROJECT_SOURCE_DIR}/kernel_modules/lbd_core/lbd_core.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/lbd)

find_program(LBD_SCDOC scdoc)
if(NOT LBD_SCDOC)
  message(FATAL_ERROR "scdoc not found: it writes the manual pages (Debian package scdoc, `make deps`)")
endif()
set(LBD_MAN_PAGES)
foreach(page lbdctl.8 lbd-sim.1)
  set(src ${PROJECT_SOURCE_DIR}/docs/man/${page}.scd)
  set(out ${CMAKE_BINARY_DIR}/man/${page})
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
    COMMAND sh -c "\"$0\" < \"$1\" > \"$2\"" ${LBD_SCDOC} ${src} ${out}
    DEPENDS ${src} COMMENT "scdoc ${page}" VERBATIM)
  list(APPEND LBD_MAN_PAGES ${out})
  string(REGEX REPLACE ".*\\." "" section ${page})
  install(FILES ${out} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endforeach()
add_custom_target(man ALL DEPENDS ${LBD_MAN_PAGES})

install(FILES ${PROJECT_SOURCE_DIR}/tools/lbdctl/lbdctl.bash-completion
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME lbdctl)

set(LBD_SYSTEMD_UNIT_DIR lib/systemd/system CACHE STRING "Where lbdctl.service goes (relative: under the prefix)")
set(LBD_CONF ${CMAKE_INSTALL_FULL_SYSCONFDIR}/lbd/lbdctl.yaml)
set(LBD_DEFAULTS ${CMAKE_INSTALL_FULL_SYSCONFDIR}/default/lbd)
configure_file(${PROJECT_SOURCE_DIR}/tools/lbdctl/lbdctl.service.in ${CMAKE_BINARY_DIR}/lbdctl.service @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/lbdctl.service DESTINATION ${LBD_SYSTEMD_UNIT_DIR})

install(FILES ${PROJECT_SOURCE_DIR}/tools/lbdctl/lbdctl.yaml.example
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples RENAME lbdctl.yaml)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/tools/lbd-sim/scenarios/
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples/scenarios FILES_MATCHING PATTERN "*.yaml")
install(FILES ${PROJECT_SOURCE_DIR}/docs/protocol.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${PROJECT_SOURCE_DIR}/tools/lbdctl/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR}
        RENAME README.lbdctl.md)
install(FILES ${PROJECT_SOURCE_DIR}/tools/lbd-sim/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR}
        RENAME README.lbd-sim.md)

# The pages against the commands, and their roff (docs/man/check.sh).
if(LBD_TESTS)
  add_test(NAME man.check COMMAND ${PROJECT_SOURCE_DIR}/docs/man/check.sh ${CMAKE_BINARY_DIR}/man
           $<TARGET_FILE:lbdctl> $<TARGET_FILE:lbd-sim>)
endif()
# --version of both commands is scripts/version's (the VERSION file and the checkout's revision).
if(LBD_TESTS AND LBD_VERSION_GIT)
  add_test(NAME version.check COMMAND ${PROJECT_SOURCE_DIR}/tests/packaging/version_test.sh
           --tree ${PROJECT_SOURCE_DIR} $<TARGET_FILE:lbdctl> $<TARGET_FILE:lbd-sim>)
endif()
