# Helpers shared by every module's CMakeLists.txt.

set(PENLARK_WARNINGS -Wall -Wextra -Werror)
# g++ 12 reports -Wrestrict and -Wmaybe-uninitialized inside libstdc++'s own string code once
# inlining is aggressive (-O2/-O3); these are known false positives of that compiler. The debug
# build (-O1, what the tests run) keeps both warnings as errors.
list(APPEND PENLARK_WARNINGS
  $<$<NOT:$<CONFIG:Debug>>:-Wno-restrict>
  $<$<NOT:$<CONFIG:Debug>>:-Wno-maybe-uninitialized>)

# penlark_module(<name> SOURCES ... DEPS ...)
# Builds the static library penlark_<name> (the name may hold a slash: tool/builtin gives
# penlark_tool_builtin). DEPS are its real link dependencies, public.
function(penlark_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS" ${ARGN})
  string(REPLACE "/" "_" target "penlark_${name}")
  add_library(${target} STATIC ${M_SOURCES})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(${target} PRIVATE ${PENLARK_WARNINGS})
  target_link_libraries(${target} PUBLIC ${M_DEPS})
endfunction()

# penlark_test(<name> SOURCES ... DEPS ...)
# One GoogleTest binary per module, discovered by CTest when the tests run.
function(penlark_test name)
  cmake_parse_arguments(T "" "" "SOURCES;DEPS" ${ARGN})
  string(REPLACE "/" "_" target "${name}_test")
  add_executable(${target} ${T_SOURCES})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR})
  target_compile_options(${target} PRIVATE ${PENLARK_WARNINGS})
  target_compile_definitions(${target} PRIVATE
    PENLARK_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    PENLARK_TESTDATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/testdata")
  target_link_libraries(${target} PRIVATE ${T_DEPS} GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    PROPERTIES TIMEOUT 300)
endfunction()

# penlark_bench(<name> SOURCES ... DEPS ...): a Google Benchmark binary under bench/.
function(penlark_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT TARGET benchmark::benchmark)
    return()
  endif()
  add_executable(${name} ${B_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${PENLARK_WARNINGS})
  target_link_libraries(${name} PRIVATE ${B_DEPS} benchmark::benchmark)
  set_property(GLOBAL APPEND PROPERTY PENLARK_BENCHES ${name})
endfunction()
