# add_project_test(name SOURCES a.cpp ... LIBS lib ...): one GoogleTest binary, registered with CTest.
# Test processes find the built programs through the LORQUIN_BIN_DIR environment variable.
function(add_project_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main lorquin_warnings)
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300 LABELS ${name} ENVIRONMENT "LORQUIN_BIN_DIR=${CMAKE_BINARY_DIR}/bin")
endfunction()
