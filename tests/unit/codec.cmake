# The generated wire codec against hand-written bytes, the in-place encoder
# against the generated one (both over the same table of requests), and the
# client stubs against a peer on a socket pair.
nas_add_gtest(test_nfs4_prot
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_nfs4_prot.cpp ${CMAKE_CURRENT_LIST_DIR}/request_table.cpp
  LIBS nas_nfs4
  LABELS unit)
nas_add_gtest(test_nfs4_codec
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_nfs4_codec.cpp ${CMAKE_CURRENT_LIST_DIR}/request_table.cpp
          ${PROJECT_SOURCE_DIR}/fuzz/encode_streams.cpp
  LIBS nas_plugin_base
  LABELS unit)
target_include_directories(test_nfs4_codec PRIVATE ${PROJECT_SOURCE_DIR}/fuzz)
nas_add_gtest(test_nfs4_prot_clnt
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_nfs4_prot_clnt.cpp
  LIBS nas_plugin_base
  LABELS unit)
nas_add_gtest(test_nfs4_transport
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_nfs4_transport.cpp
  LIBS nas_plugin_base
  LABELS unit)
