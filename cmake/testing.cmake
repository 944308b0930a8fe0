# nas_add_gtest(NAME SOURCES ... [LIBS ...] [LABELS ...] [LOCKS ...] [NO_MAIN] [SKIPPABLE])
# One GoogleTest binary; each test case becomes a CTest test carrying LABELS
# and the RESOURCE_LOCKs in LOCKS (for tests that bind 127.0.0.1 or [::1]).
# SKIPPABLE: a case that calls GTEST_SKIP counts as skipped, not passed.
# Binaries labelled e2e are also run whole under valgrind memcheck in the
# release flavour, labelled valgrind.
include(GoogleTest)

function(nas_add_gtest name)
  cmake_parse_arguments(T "NO_MAIN;SKIPPABLE" "" "SOURCES;LIBS;LABELS;LOCKS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_compile_options(${name} PRIVATE ${NAS_WARNINGS})
  if(T_NO_MAIN)
    target_link_libraries(${name} PRIVATE ${T_LIBS} nas_gtest Threads::Threads)
  else()
    target_link_libraries(${name} PRIVATE ${T_LIBS} nas_gtest_main Threads::Threads)
  endif()
  gtest_discover_tests(${name} TEST_LIST ${name}_TESTS DISCOVERY_TIMEOUT 120)

  # gtest_discover_tests flattens list-valued properties, so the labels and
  # locks are applied by a script that CTest runs after the discovered list.
  set(props "LABELS \"${T_LABELS}\"")
  if(T_LOCKS)
    string(APPEND props " RESOURCE_LOCK \"${T_LOCKS}\"")
  endif()
  if(T_SKIPPABLE)
    string(APPEND props " SKIP_REGULAR_EXPRESSION \"\\\\[  SKIPPED \\\\]\"")
  endif()
  set(script ${CMAKE_CURRENT_BINARY_DIR}/${name}_props.cmake)
  file(WRITE ${script}
    "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES ${props})\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})

  if("e2e" IN_LIST T_LABELS AND NAS_FLAVOUR STREQUAL "release")
    add_test(NAME ${name}.valgrind
             COMMAND valgrind --quiet --error-exitcode=99 --leak-check=full
                     --errors-for-leak-kinds=definite,indirect --show-leak-kinds=definite,indirect
                     $<TARGET_FILE:${name}>)
    set_tests_properties(${name}.valgrind PROPERTIES LABELS "valgrind" TIMEOUT 1800)
    if(T_LOCKS)
      set_tests_properties(${name}.valgrind PROPERTIES RESOURCE_LOCK "${T_LOCKS}")
    endif()
  endif()
endfunction()

# nas_dlopen_host(TARGET): a test program that loads the plugin with dlopen.
# The sanitizers' xdr interceptors find libtirpc only when it is loaded at
# start-up; a plugin dlopened later would call through their empty pointers
# as soon as it reaches an appliance. Plain builds stay a host without it.
function(nas_dlopen_host target)
  if(NAS_FLAVOUR STREQUAL "asan" OR NAS_FLAVOUR STREQUAL "tsan")
    target_link_libraries(${target} PRIVATE tirpc)
  endif()
endfunction()
