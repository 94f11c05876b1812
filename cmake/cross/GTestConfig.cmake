# SPDX-License-Identifier: GPL-2.0-only
# find_package(GTest) in a cross build: the targets come from cmake/gtest-cross.cmake, built in this tree.
if(NOT TARGET GTest::gtest)
  set(GTest_FOUND FALSE)
  set(GTest_NOT_FOUND_MESSAGE "cmake/gtest-cross.cmake was not included before find_package(GTest)")
  return()
endif()
set(GTest_FOUND TRUE)
set(GTEST_FOUND TRUE)
set(GTEST_INCLUDE_DIRS ${LBD_GTEST_SOURCE}/googletest/include)
set(GTEST_LIBRARIES GTest::gtest)
set(GTEST_MAIN_LIBRARIES GTest::gtest_main)
set(GTEST_BOTH_LIBRARIES GTest::gtest GTest::gtest_main)
set(GTest_VERSION 1.12.1)
