# The host boundary: Init/Done, datastore sessions, error translation (linked
# objects with the fake handler), the shipped .so loaded with dlopen, and the
# plain-C descriptor test.
nas_add_gtest(plugin_init_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/plugin_init_test.cpp
  LIBS nas_unit_fake_nps nas_plugin_base
  LABELS unit)
nas_add_gtest(plugin_session_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/plugin_session_test.cpp
  LIBS nas_unit_fake_nps nas_plugin_base
  LABELS unit)
# The production pause (real time: one 2 s pause under signals).
nas_add_gtest(plugin_util_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/plugin_util_test.cpp
  LIBS nas_plugin_base
  LABELS unit)
nas_add_gtest(plugin_error_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/plugin_error_test.cpp
  LIBS nas_unit_fake_nps nas_plugin_base
  LABELS unit)

# The .so tests load the real libraries; nothing of the plugin is linked in.
nas_add_gtest(plugin_so_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/plugin_so_test.cpp
  LIBS ${CMAKE_DL_LIBS}
  LABELS unit
  LOCKS "127.0.0.1")
nas_add_gtest(plugin_c_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/plugin_c_test.c ${CMAKE_CURRENT_LIST_DIR}/plugin_c_test_main.cpp
  LIBS ${CMAKE_DL_LIBS}
  LABELS unit
  LOCKS "127.0.0.1")
foreach(t plugin_so_test plugin_c_test)
  target_include_directories(${t} PRIVATE ${PROJECT_SOURCE_DIR}/src/vmware ${PROJECT_SOURCE_DIR}/src/include)
  target_compile_definitions(${t} PRIVATE
    NAS_PLUGIN_SO="$<TARGET_FILE:vendor_nas_plugin>"
    NAS_PLUGIN_TESTHOOKS_SO="$<TARGET_FILE:vendor_nas_plugin_testhooks>")
  add_dependencies(${t} vendor_nas_plugin vendor_nas_plugin_testhooks)
  nas_dlopen_host(${t})
endforeach()

# The dynamic symbol tables hold exactly the published objects, and both
# libraries need libc and libtirpc and nothing else, in every flavour (a
# sanitizer's runtime comes with the sanitized host that loads them).
function(nas_check_dynamic name what tool so expect)
  add_test(NAME ${name}
    COMMAND ${CMAKE_COMMAND} -DWHAT=${what} -DTOOL=${tool} -DSO=${so} "-DEXPECT=${expect}"
            -P ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/scripts/check_dynamic.cmake)
  set_tests_properties(${name} PROPERTIES LABELS "unit;boundary")
endfunction()
nas_check_dynamic(plugin_exports exports ${CMAKE_NM} $<TARGET_FILE:vendor_nas_plugin>
                  "VixDiskLibPlugin_EntryPoint;vendor_nas_plugin;vendor_plugin_array")
nas_check_dynamic(plugin_testhooks_exports exports ${CMAKE_NM}
                  $<TARGET_FILE:vendor_nas_plugin_testhooks>
                  "VixDiskLibPlugin_EntryPoint;nas_test_hooks;vendor_nas_plugin;vendor_plugin_array")
foreach(t vendor_nas_plugin vendor_nas_plugin_testhooks)
  nas_check_dynamic(${t}_needed needed ${CMAKE_READELF} $<TARGET_FILE:${t}>
                    "libc.so.6;libtirpc.so.3")
endforeach()
