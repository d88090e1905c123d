# Small helpers shared by every folder.

# One precompiled header, built once and reused by every target.
set(KAV_PCH_HEADERS
  <string> <string_view> <vector> <map> <optional> <expected> <functional> <memory>
  <nlohmann/json.hpp>)

function(kav_library name)
  add_library(${name} STATIC ${ARGN})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  if(TARGET kav_pch)
    target_precompile_headers(${name} REUSE_FROM kav_pch)
  endif()
endfunction()

function(kav_executable name)
  add_executable(${name} ${ARGN})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src)
  if(TARGET kav_pch)
    target_precompile_headers(${name} REUSE_FROM kav_pch)
  endif()
endfunction()

# kav_test(<name> LABEL unit|e2e SOURCES ... LIBS ...)
function(kav_test name)
  cmake_parse_arguments(T "" "LABEL;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  if(TARGET kav_pch)
    target_precompile_headers(${name} REUSE_FROM kav_pch)
  endif()
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  add_test(NAME ${name} COMMAND ${name} --gtest_brief=1)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "${T_LABEL}" TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "KAV_BIN_DIR=${CMAKE_BINARY_DIR}/bin;KAV_SOURCE_ROOT=${CMAKE_SOURCE_DIR}")
endfunction()
