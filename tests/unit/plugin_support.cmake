# Shared by the plugin's unit tests: the fake protocol handler that stands in
# for nps_cmds, and small helpers. An object library, so that its nps_*
# definitions satisfy nas_plugin_base whatever the link order.
add_library(nas_unit_fake_nps OBJECT
  ${CMAKE_CURRENT_LIST_DIR}/fake_nps.cpp
  ${CMAKE_CURRENT_LIST_DIR}/unit_util.cpp)
target_compile_options(nas_unit_fake_nps PRIVATE ${NAS_WARNINGS})
target_compile_definitions(nas_unit_fake_nps PUBLIC NAS_SRC_DIR="${PROJECT_SOURCE_DIR}/src")
target_link_libraries(nas_unit_fake_nps PUBLIC nas_plugin_base nas_gtest)
