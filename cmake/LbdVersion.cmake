# SPDX-License-Identifier: GPL-2.0-only
# lbd's version for the tools: lbd_version.h, with LBD_VERSION as scripts/version prints it.
#
#   include(cmake/LbdVersion.cmake)  then  lbd_use_version(TARGET)   TARGET can #include "lbd_version.h"
#
# The header is rewritten at every build, and only when the version changed (a new commit, a change to
# VERSION), so that --version never shows a stale revision and nothing is recompiled for nothing.
if(CMAKE_SCRIPT_MODE_FILE)
  # cmake -DLBD_TOP=DIR -DLBD_VERSION_H=FILE [-DLBD_VERSION_GIT=OFF] -P LbdVersion.cmake
  set(cmd sh ${LBD_TOP}/scripts/version)
  if(DEFINED LBD_VERSION_GIT AND NOT LBD_VERSION_GIT)
    set(cmd cat ${LBD_TOP}/VERSION)
  endif()
  execute_process(COMMAND ${cmd} OUTPUT_VARIABLE v
                  OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR v STREQUAL "")
    message(FATAL_ERROR "scripts/version failed")
  endif()
  set(text "/* Written by cmake/LbdVersion.cmake from VERSION and the checkout's revision. */\n#define LBD_VERSION \"${v}\"\n")
  set(old "")
  if(EXISTS ${LBD_VERSION_H})
    file(READ ${LBD_VERSION_H} old)
  endif()
  if(NOT old STREQUAL text)
    file(WRITE ${LBD_VERSION_H} "${text}")
  endif()
  return()
endif()

# OFF: the version alone, without the checkout's revision (the Debian packages, whose version is theirs).
option(LBD_VERSION_GIT "Add the git revision to the version in a checkout" ON)
set(LBD_VERSION_SCRIPT ${CMAKE_CURRENT_LIST_FILE})
get_filename_component(LBD_VERSION_TOP ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)
file(STRINGS ${LBD_VERSION_TOP}/VERSION LBD_VERSION_BASE LIMIT_COUNT 1)

function(lbd_use_version target)
  set(dir ${CMAKE_BINARY_DIR}/lbd_version)
  if(NOT TARGET lbd_version)
    add_custom_target(lbd_version
      COMMAND ${CMAKE_COMMAND} -DLBD_TOP=${LBD_VERSION_TOP} -DLBD_VERSION_H=${dir}/lbd_version.h
              -DLBD_VERSION_GIT=${LBD_VERSION_GIT} -P ${LBD_VERSION_SCRIPT}
      BYPRODUCTS ${dir}/lbd_version.h
      COMMENT "" VERBATIM)
  endif()
  add_dependencies(${target} lbd_version)
  target_include_directories(${target} PRIVATE ${dir})
endfunction()
