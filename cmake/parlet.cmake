# parlet_test(NAME SOURCES a_test.cpp ... LIBS lib ... LABELS unit|integration [concurrency])
# Builds one GoogleTest program and registers each of its tests with CTest.
function(parlet_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  # Discovered tests take one label, so several are joined: ctest -L takes a
  # regular expression, and -L concurrency still finds "unit-concurrency".
  string(JOIN "-" labels ${T_LABELS})
  gtest_discover_tests(${name}
    PROPERTIES LABELS "${labels}" TIMEOUT ${T_TIMEOUT}
    DISCOVERY_TIMEOUT 60)
endfunction()
