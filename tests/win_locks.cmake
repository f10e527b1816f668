# Read by ctest after the discovered Windows tests, from the build tree
# (tests/CMakeLists.txt generates it there with the program's paths): each
# test's locks as its C++ declares them (KH_SUITE_LOCKS and KH_TEST_LOCKS,
# tests/support/test_locks.h), which the test program lists itself, once per
# build of it. The tests that use the machine's one service, pipe and
# data-directory names run one at a time, and so do those that start
# services of their own and those that change the user's proxy settings;
# "alone" (ShellExecuteEx) runs with no other test at all.
set(exe "$<TARGET_FILE:win_tests>")
set(runner "$<TARGET_PROPERTY:win_tests,CROSSCOMPILING_EMULATOR>")
set(listed "$<TARGET_FILE_DIR:win_tests>/win_tests_locks.txt")
if(EXISTS "${exe}")
  if(NOT EXISTS "${listed}" OR NOT "${listed}" IS_NEWER_THAN "${exe}" OR
     NOT "${listed}" IS_NEWER_THAN "${CMAKE_CURRENT_LIST_FILE}")
    # Standard input is never a terminal: the program may run under Wine.
    execute_process(COMMAND ${runner} "${exe}" --kh_list_locks
                    INPUT_FILE /dev/null
                    OUTPUT_VARIABLE out
                    ERROR_VARIABLE err
                    RESULT_VARIABLE rc
                    TIMEOUT 120)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "win_tests --kh_list_locks failed (${rc}):\n${err}")
    endif()
    # A whole list or none, also for two ctest runs at once.
    string(RANDOM part)
    file(WRITE "${listed}.${part}" "${out}")
    file(RENAME "${listed}.${part}" "${listed}")
  endif()
  file(STRINGS "${listed}" lines)
  foreach(line IN LISTS lines)
    string(STRIP "${line}" line)
    string(REPLACE " " ";" words "${line}")
    list(POP_FRONT words t)
    list(FIND win_tests_TESTS "${t}" known)
    if(known EQUAL -1)
      message(FATAL_ERROR "win_tests lists locks for ${t}, a test ctest does not know")
    endif()
    set(locks "")
    foreach(w IN LISTS words)
      if(w STREQUAL "alone")
        set_tests_properties("${t}" PROPERTIES RUN_SERIAL TRUE)
      else()
        list(APPEND locks "${w}")
      endif()
    endforeach()
    if(locks)
      set_tests_properties("${t}" PROPERTIES RESOURCE_LOCK "${locks}")
    endif()
  endforeach()
endif()
