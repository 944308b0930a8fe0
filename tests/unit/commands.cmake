# The protocol handler's path translation and its argument checks, on the
# plugin's objects directly (no appliance needed).
nas_add_gtest(unit_commands
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/commands_test.cpp
  LIBS nas_plugin_nps
  LABELS unit)
