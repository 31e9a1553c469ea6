# parlet_emulator_lock(VAR): sets VAR to the next of the three CTest resource
# locks that the tests using BlueZ's emulator are dealt into.
function(parlet_emulator_lock var)
  get_property(dealt GLOBAL PROPERTY parlet_emulator_programs)
  if(NOT dealt)
    set(dealt 0)
  endif()
  math(EXPR slot "${dealt} % 3")
  math(EXPR dealt "${dealt} + 1")
  set_property(GLOBAL PROPERTY parlet_emulator_programs ${dealt})
  set(${var} emulator-${slot} PARENT_SCOPE)
endfunction()

# parlet_test(NAME SOURCES a_test.cpp ... LIBS lib ... LABELS unit|integration [concurrency]
#             [EMULATOR] [TIMEOUT s]): EMULATOR for a unit test that uses BlueZ's emulator.
# Builds one GoogleTest program and registers each of its tests with CTest.
function(parlet_test name)
  cmake_parse_arguments(T "EMULATOR" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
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
  # BlueZ's emulator serves at most 16 controllers on the machine and no test
  # takes more than four: the programs that use it are dealt round into three
  # locks, so however many jobs ctest runs the suite takes at most 12 of them
  # and leaves room for a program or a second run beside it.
  set(locks "")
  if(T_EMULATOR OR "integration" IN_LIST T_LABELS)
    parlet_emulator_lock(lock)
    set(locks RESOURCE_LOCK ${lock})
  endif()
  # NO_PRETTY_VALUES: a case is named by its name generator, not by the
  # printed bytes of its parameter, which hold pointers and change per build.
  gtest_discover_tests(${name}
    PROPERTIES LABELS "${labels}" TIMEOUT ${T_TIMEOUT} ${locks}
    DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES)
  # The ThreadSanitizer run builds only these.
  if("concurrency" IN_LIST T_LABELS)
    add_dependencies(concurrency_tests ${name})
  endif()
endfunction()

# parlet_version_block(TARGET PRODUCT_NAME text SPECIAL_BUILD text LEGAL_COPYRIGHT text)
# Gives a program its version block (read by CVersionInfo); the file version is
# the project's version.
function(parlet_version_block target)
  cmake_parse_arguments(V "" "PRODUCT_NAME;SPECIAL_BUILD;LEGAL_COPYRIGHT" "" ${ARGN})
  set(VERSION_TARGET ${target})
  set(VERSION_FILE_VERSION ${PROJECT_VERSION})
  foreach(field PRODUCT_NAME SPECIAL_BUILD LEGAL_COPYRIGHT)
    string(REPLACE "\\" "\\\\" text "${V_${field}}")
    string(REPLACE "\"" "\\\"" text "${text}")
    set(VERSION_${field} "${text}")
  endforeach()
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}_version_block.cpp)
  configure_file(${PROJECT_SOURCE_DIR}/runtime/version_block.cpp.in ${out} @ONLY)
  target_sources(${target} PRIVATE ${out})
endfunction()

# parlet_fuzz(NAME SOURCES a_fuzz.cpp ... LIBS lib ...): a libFuzzer target,
# built only with -DPARLET_FUZZ=ON. Name it *_fuzz: scripts/fuzz.sh runs every
# executable of that name.
function(parlet_fuzz name)
  if(NOT PARLET_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  add_dependencies(fuzzers ${name})
endfunction()
