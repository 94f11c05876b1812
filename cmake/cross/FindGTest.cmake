# SPDX-License-Identifier: GPL-2.0-only
# Module-mode find_package(GTest) in a cross build; see GTestConfig.cmake next to this file.
include(${CMAKE_CURRENT_LIST_DIR}/GTestConfig.cmake)
if(NOT GTest_FOUND AND GTest_FIND_REQUIRED)
  message(FATAL_ERROR "${GTest_NOT_FOUND_MESSAGE}")
endif()
