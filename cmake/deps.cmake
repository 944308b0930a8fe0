# libtirpc, rpcgen, threads and GoogleTest (built from source for -m32, whose
# system copy is 64-bit only).
find_package(Threads REQUIRED)
# libtirpc as pkg-config describes it; for the 32-bit build, the i386 .pc
# file (PKG_CONFIG_LIBDIR, set by flavour.cmake).
find_package(PkgConfig REQUIRED)
pkg_check_modules(TIRPC REQUIRED IMPORTED_TARGET libtirpc)
add_library(tirpc INTERFACE)
target_link_libraries(tirpc INTERFACE PkgConfig::TIRPC)
find_program(RPCGEN rpcgen REQUIRED)

if(NAS_FLAVOUR STREQUAL "m32")
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  add_library(nas_gtest INTERFACE)
  target_link_libraries(nas_gtest INTERFACE gtest gmock)
  add_library(nas_gtest_main INTERFACE)
  target_link_libraries(nas_gtest_main INTERFACE gtest_main gmock)
else()
  find_package(GTest REQUIRED)
  add_library(nas_gtest INTERFACE)
  target_link_libraries(nas_gtest INTERFACE GTest::gtest GTest::gmock)
  add_library(nas_gtest_main INTERFACE)
  target_link_libraries(nas_gtest_main INTERFACE GTest::gtest_main GTest::gmock)
endif()
find_package(benchmark QUIET)
