# Read by ctest after the discovered Windows tests: the tests that use the
# machine's one service, pipe and data-directory names run one at a time, and
# so do those that start services of their own (Wine's service manager
# refuses every start, 1055, while one service is still starting) and those
# that change the user's proxy settings.
foreach(t IN LISTS win_tests_TESTS)
  set(locks "")
  if(t MATCHES "^(Install|ServiceScm|ServiceAdmin|E2E|Doctor)[A-Za-z]*\\.")
    list(APPEND locks kestrune_machine_names)
  endif()
  if(t MATCHES "^(SysproxyExe|Doctor[A-Za-z]*)\\.")
    list(APPEND locks kestrune_user_proxy)
  endif()
  if(locks)
    set_tests_properties("${t}" PROPERTIES RESOURCE_LOCK "${locks}")
  endif()
  # ShellExecuteEx makes Wine start its desktop process, which inherits the
  # test's output pipe and lives while any other Wine program runs: alone,
  # the test ends when it does.
  if(t MATCHES "^(Install\\.Repair|Elevate\\.)")
    set_tests_properties("${t}" PROPERTIES RUN_SERIAL TRUE)
  endif()
endforeach()
