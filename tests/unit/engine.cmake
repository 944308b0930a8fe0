# The NFSv4 client engine: records, COMPOUND engine, connection and client
# identity, mount and attribute operations, against hand-built replies and a
# small in-test server on loopback.
set(ENGINE_TEST_DIR ${CMAKE_CURRENT_LIST_DIR})
nas_add_gtest(engine_unit
  SOURCES ${ENGINE_TEST_DIR}/engine_records_test.cpp
          ${ENGINE_TEST_DIR}/engine_compound_test.cpp
          ${ENGINE_TEST_DIR}/engine_ops_test.cpp
          ${ENGINE_TEST_DIR}/engine_fake_server.cpp
  LIBS nas_plugin_base
  LABELS unit)
# The IPv6 peer can only be [::1], which other tests bind too.
nas_add_gtest(engine_unit_ipv6
  SOURCES ${ENGINE_TEST_DIR}/engine_ipv6_test.cpp
          ${ENGINE_TEST_DIR}/engine_fake_server.cpp
  LIBS nas_plugin_base
  LABELS unit
  LOCKS "::1")
