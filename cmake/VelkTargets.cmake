# Small helpers so that every folder declares its targets the same way.

# velk_library(NAME SOURCES ... [LIBS ...])
# A static library whose headers are reached from the repository's src/ folder
# ("support/result.h") or from platform/include ("velk/platform/folders.h").
function(velk_library name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${A_LIBS})
endfunction()

# velk_test(NAME SOURCES ... [LIBS ...])
# A GoogleTest program registered with CTest; test cases are discovered when
# the tests run, so building never executes the program.
function(velk_test name)
  if(NOT VELK_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
    PROPERTIES ENVIRONMENT "VELK_TEST_BINARY_DIR=${CMAKE_CURRENT_BINARY_DIR}")
endfunction()

# velk_fuzzer(NAME SOURCE CORPUS_DIR [LIBS ...])
# Every fuzz entry (LLVMFuzzerTestOneInput) is built twice: a replay program
# that CTest runs over the seed corpus, and, with VELK_FUZZ, a libFuzzer
# program for long runs (scripts/fuzz.sh).
function(velk_fuzzer name)
  cmake_parse_arguments(A "" "SOURCE;CORPUS" "LIBS" ${ARGN})
  if(VELK_BUILD_TESTS)
    add_executable(${name}_replay ${A_SOURCE} ${PROJECT_SOURCE_DIR}/fuzz/replay_main.cpp)
    target_link_libraries(${name}_replay PRIVATE ${A_LIBS})
    add_test(NAME ${name}_corpus_replay COMMAND ${name}_replay ${A_CORPUS})
  endif()
  if(VELK_FUZZ)
    add_executable(${name}_fuzzer ${A_SOURCE})
    target_link_libraries(${name}_fuzzer PRIVATE ${A_LIBS})
    target_link_options(${name}_fuzzer PRIVATE -fsanitize=fuzzer)
  endif()
endfunction()
