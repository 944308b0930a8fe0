# Every input of fuzz/corpus/<target>/ and fuzz/regress/<target>/ replayed
# through the fuzz entry functions themselves, in every flavour, without
# libFuzzer.
nas_add_gtest(fuzz_regress
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_regress_test.cpp
          ${PROJECT_SOURCE_DIR}/fuzz/fuzz_ops.cpp
          ${PROJECT_SOURCE_DIR}/fuzz/fuzz_compound_reply.cpp
          ${PROJECT_SOURCE_DIR}/fuzz/fuzz_rpc_reply.cpp
          ${PROJECT_SOURCE_DIR}/fuzz/fuzz_compound_args.cpp
          ${PROJECT_SOURCE_DIR}/fuzz/encode_streams.cpp
  LIBS nas_plugin_base
  LABELS unit)
target_include_directories(fuzz_regress PRIVATE ${PROJECT_SOURCE_DIR}/fuzz)
target_compile_definitions(fuzz_regress PRIVATE NAS_FUZZ_DIR="${PROJECT_SOURCE_DIR}/fuzz")
