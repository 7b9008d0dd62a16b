# Small helpers so that every folder declares its targets the same way.
#
# Tiers, from the ground up: base/ (velk_base), platform/ (velk_platform),
# src/support and src/formats, libs/<engine>/, the modules of src/, the
# command families, the composition root src/lib and the entry src/main.
# Each target exposes only its own include folder and links what it
# includes, so an include that runs up a tier does not compile.

# velk_module(NAME [SOURCES ...] [LIBS ...])
# The library of one folder below src/. Its headers are reached by their path
# below src/ ("scanning/rules/rules.h"), but only by this target and by the
# targets that link it: the folder is staged alone (a link in the build tree's
# include/ folder), so a header of a module that a target does not link, such
# as one of a higher tier, is not found. Without SOURCES the module is headers
# only (an INTERFACE library). Every target of one folder shares its stage.
function(velk_module name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
  if(rel MATCHES "^\\.\\.")
    message(FATAL_ERROR "velk_module(${name}) must be declared in a folder below src/")
  endif()
  string(REPLACE "/" "." stage_name "${rel}")
  set(stage ${PROJECT_BINARY_DIR}/include/${stage_name})
  if(NOT EXISTS ${stage}/${rel})
    get_filename_component(parent ${stage}/${rel} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR} ${stage}/${rel} SYMBOLIC)
  endif()
  if(A_SOURCES)
    add_library(${name} STATIC ${A_SOURCES})
    target_include_directories(${name} PUBLIC ${stage})
    target_link_libraries(${name} PUBLIC ${A_LIBS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${stage})
    target_link_libraries(${name} INTERFACE ${A_LIBS})
  endif()
endfunction()

# velk_test(NAME SOURCES ... [LIBS ...])
# A GoogleTest program registered with CTest; test cases are discovered when
# the tests run, so building never executes the program. Every test program
# links the testing library (testing/, velk_testing).
function(velk_test name)
  if(NOT VELK_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS} velk_testing GTest::gtest GTest::gmock GTest::gtest_main)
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
