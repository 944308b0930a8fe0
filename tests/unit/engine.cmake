# The NFSv4 client engine: records, COMPOUND engine, connection and client
# identity, mount and attribute operations, against hand-built replies and a
# small in-test server on loopback.
set(ENGINE_TEST_DIR ${CMAKE_CURRENT_LIST_DIR})
nas_add_gtest(engine_unit
  SOURCES ${ENGINE_TEST_DIR}/engine_records_test.cpp
          ${ENGINE_TEST_DIR}/engine_compound_test.cpp
          ${ENGINE_TEST_DIR}/engine_ops_test.cpp
          ${ENGINE_TEST_DIR}/engine_clone_test.cpp
          ${ENGINE_TEST_DIR}/engine_fake_server.cpp
  LIBS nas_plugin_base
  LABELS unit)
# Peers on [::1] and 127.0.0.1 (the name localhost), which other tests bind too.
nas_add_gtest(engine_unit_loopback
  SOURCES ${ENGINE_TEST_DIR}/engine_loopback_test.cpp
          ${ENGINE_TEST_DIR}/engine_fake_server.cpp
  LIBS nas_plugin_base
  LABELS unit
  LOCKS "::1" "127.0.0.1")
# A name's addresses from a private /etc/hosts: the binary runs itself again
# in a mount namespace of its own to resolve and connect (skipped unless
# root). Its peers include [::1].
nas_add_gtest(engine_unit_names
  SOURCES ${ENGINE_TEST_DIR}/engine_names_test.cpp
          ${ENGINE_TEST_DIR}/engine_fake_server.cpp
  LIBS nas_plugin_base nas_test_support
  LABELS unit
  LOCKS "::1"
  NO_MAIN SKIPPABLE)
