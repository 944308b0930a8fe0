# The session registry and export-path normal form against the fake protocol
# handler, and the list under concurrent use (run under tsan too).
nas_add_gtest(sync_client_pm_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/sync_client_pm_test.cpp
  LIBS nas_unit_fake_nps nas_plugin_base
  LABELS unit)
nas_add_gtest(sync_client_pm_concurrency_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/sync_client_pm_concurrency_test.cpp
  LIBS nas_unit_fake_nps nas_plugin_base
  LABELS unit concurrency)
