# palvo_library(<name> SOURCES ... DEPS ...): the static library palvo_<name>.
# Headers are included as "<folder>/<file>.hpp" from src/; each library links only
# the libraries below it, so an upward call fails to link (and tools/check_layers.py
# refuses the include).
function(palvo_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(palvo_${name} STATIC ${ARG_SOURCES})
  target_include_directories(palvo_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(palvo_${name} PUBLIC ${ARG_DEPS} PRIVATE palvo_warnings palvo_sanitizers)
  target_compile_definitions(palvo_${name} PUBLIC BOOST_ASIO_NO_DEPRECATED)
  set_target_properties(palvo_${name} PROPERTIES UNITY_BUILD ${PALVO_UNITY_BUILD})
endfunction()

# palvo_test(<name> SOURCES ... DEPS ...): a GoogleTest executable registered in CTest.
function(palvo_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main
    palvo_warnings palvo_sanitizers)
  set_target_properties(${name} PROPERTIES UNITY_BUILD ${PALVO_UNITY_BUILD})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ENVIRONMENT
    "PALVO_BINARY=$<TARGET_FILE_DIR:palvo-proxy>/palvo-proxy;PALVO_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()
