# Read by ctest after the discovered Windows tests: the tests that use the
# machine's one service, pipe and data-directory names run one at a time.
foreach(t IN LISTS win_tests_TESTS)
  if(t MATCHES "^(Install|ServiceScm|E2E)[A-Za-z]*\\.")
    set_tests_properties("${t}" PROPERTIES RESOURCE_LOCK kestrune_machine_names)
  endif()
endforeach()
