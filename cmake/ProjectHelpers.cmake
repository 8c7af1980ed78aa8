# add_project_test(<name> SOURCES <files...> LIBS <targets...> [LABELS <labels...>] [TIMEOUT <s>]
#                  [RESOURCE_LOCK <name>])
# Builds one GoogleTest executable and registers each of its tests with CTest; tests that hold the
# same RESOURCE_LOCK never run at the same time.
# Tests run with PROJECT_SOURCE_DIR, PROJECT_BINARY_DIR and PROJECT_BIN_DIR in the environment
# (set by the shared test entry) so that fixtures and freshly built programs can be found.
function(add_project_test name)
  cmake_parse_arguments(T "" "TIMEOUT;RESOURCE_LOCK" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} project_test_main Threads::Threads)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 600)
  endif()
  set(label_property)
  if(T_LABELS)
    set(label_property LABELS "${T_LABELS}")
  endif()
  set(lock_property)
  if(T_RESOURCE_LOCK)
    set(lock_property RESOURCE_LOCK ${T_RESOURCE_LOCK})
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES
      TIMEOUT ${T_TIMEOUT}
      ${lock_property}
      ${label_property})
endfunction()
