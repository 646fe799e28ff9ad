# rz_add_gtest(<name> SOURCES ... LIBS ...): one test executable, one CTest
# entry. Tests run with a private HOME so none of them reads the real one.
function(rz_add_gtest name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE rz_settings ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES
    ENVIRONMENT "RZ_BIN=$<TARGET_FILE:ruridez-evu>;RZ_FIXTURE_BIN=$<TARGET_FILE:ruridez-evu-fixture>;RZ_SOURCE_DIR=${PROJECT_SOURCE_DIR};RZ_BINARY_DIR=${PROJECT_BINARY_DIR}"
    TIMEOUT 300)
endfunction()
