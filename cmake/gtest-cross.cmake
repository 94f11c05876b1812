# SPDX-License-Identifier: GPL-2.0-only
# GoogleTest for a cross build: Debian's libgtest-dev is built for the host only, so the framework is built
# here from Debian's source package for the target, and find_package(GTest) resolves to these targets.
set(LBD_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources (Debian package googletest)")
if(NOT EXISTS ${LBD_GTEST_SOURCE}/CMakeLists.txt)
  message(FATAL_ERROR "GoogleTest sources not found in ${LBD_GTEST_SOURCE}: install the googletest package")
endif()

set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
add_subdirectory(${LBD_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

# The names the host's GTestConfig.cmake and CMake's FindGTest give (GoogleTest defines some itself).
foreach(lib gtest gtest_main gmock gmock_main)
  if(NOT TARGET GTest::${lib})
    add_library(GTest::${lib} ALIAS ${lib})
  endif()
endforeach()
add_library(GTest::GTest ALIAS gtest)
add_library(GTest::Main ALIAS gtest_main)

# find_package(GTest) in module mode and in config mode both land in cmake/cross/.
list(PREPEND CMAKE_MODULE_PATH ${CMAKE_CURRENT_LIST_DIR}/cross)
set(GTest_DIR ${CMAKE_CURRENT_LIST_DIR}/cross CACHE PATH "GoogleTest built in this tree" FORCE)
