# Small helpers so that every folder declares its targets the same way.
#
# Tiers, from the ground up: base/ (velk_base), platform/ (velk_platform),
# support/ and formats/, libs/<engine>/, the modules of src/, the command
# families, the composition root src/lib and the entry src/main.
# Each target exposes only its own include folder and links what it
# includes, so an include that runs up a tier does not compile.

# Options of the test programs' own sources (and of their header cache). In
# the sanitizer build they compile at -O0: a test source is assertions and
# fixtures around calls into the product's libraries, which keep -O1 and all
# their checks; unoptimised, a sanitized test source compiles in about a
# third of the time.
set(VELK_TEST_COMPILE_OPTIONS)
if(VELK_SANITIZE)
  set(VELK_TEST_COMPILE_OPTIONS $<$<NOT:$<CONFIG:Debug>>:-O0>)
endif()

# Precompiled headers: the standard headers most sources include and {fmt}
# are parsed once per build instead of once per source, and GoogleTest once
# more for the test programs. Two carriers hold them, each an object library
# of one empty source; every other target reuses one (REUSE_FROM), so the
# build makes exactly two header caches. A header cache only serves a
# compile made with the same options, so:
#   velk_pch       libraries: position-independent (-fPIC), as every library
#   velk_test_pch  test programs: -fPIE, as an executable is compiled
# and each user links velk_pch_requirements, the definitions both were made
# with ({fmt}'s, GoogleTest's). A mismatch does not pass silently: the
# compiler warns (-Winvalid-pch) and the test build fails (-Werror).
# Headers used by a few sources only (nlohmann-json, cpp-httplib, Boost.Asio)
# stay out: every source loads the whole cache, so they would cost every
# source more than they save the few.
# VELK_PCH=OFF builds without them (each source then includes what it uses,
# as it must anyway).
set(VELK_PCH_HEADERS
  <algorithm> <array> <atomic> <chrono> <cstddef> <cstdint> <filesystem> <functional>
  <map> <memory> <mutex> <optional> <set> <span> <sstream> <string> <string_view>
  <system_error> <unordered_map> <utility> <variant> <vector>
  <fmt/format.h>)

# The two carriers; called once by the top-level CMakeLists.txt, after
# GoogleTest is found.
function(velk_precompiled_header_carriers)
  if(NOT VELK_PCH)
    return()
  endif()
  set(source ${PROJECT_BINARY_DIR}/velk_pch.cpp)
  file(CONFIGURE OUTPUT ${source} CONTENT "// The carrier of the shared precompiled headers.\n")
  add_library(velk_pch_requirements INTERFACE)
  target_link_libraries(velk_pch_requirements INTERFACE fmt::fmt)
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    # Without its time stamp a clang header cache is the same bytes in every
    # build, so the compiler cache can serve the compiles that read it.
    target_compile_options(velk_pch_requirements INTERFACE
      $<$<COMPILE_LANGUAGE:CXX>:SHELL:-Xclang -fno-pch-timestamp>)
  endif()
  add_library(velk_pch OBJECT ${source})
  target_link_libraries(velk_pch PRIVATE velk_pch_requirements)
  target_precompile_headers(velk_pch PRIVATE ${VELK_PCH_HEADERS})
  if(VELK_BUILD_TESTS)
    add_library(velk_test_pch OBJECT ${source})
    set_target_properties(velk_test_pch PROPERTIES POSITION_INDEPENDENT_CODE OFF)
    target_compile_options(velk_test_pch PRIVATE -fPIE ${VELK_TEST_COMPILE_OPTIONS})
    target_link_libraries(velk_test_pch PRIVATE velk_pch_requirements GTest::gtest)
    target_precompile_headers(velk_test_pch PRIVATE ${VELK_PCH_HEADERS} <gtest/gtest.h>)
  endif()
endfunction()

# velk_precompiled_headers(TARGET [TEST])
# TARGET's C++ sources start from the shared header cache: the test
# programs' (TEST) or the libraries'. velk_module() and velk_test() call it;
# libraries declared otherwise call it themselves. A source compiled with
# options of its own (an -O or -g of its own) sets SKIP_PRECOMPILE_HEADERS.
function(velk_precompiled_headers target)
  if(NOT VELK_PCH)
    return()
  endif()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    return()
  endif()
  set(carrier velk_pch)
  if(ARGV1 STREQUAL "TEST")
    set(carrier velk_test_pch)
  endif()
  target_link_libraries(${target} PRIVATE velk_pch_requirements)
  target_precompile_headers(${target} REUSE_FROM ${carrier})
endfunction()

# velk_module(NAME [SOURCES ...] [LIBS ...])
# The library of one folder below src/, or of one of the product tiers at the
# top (support/, formats/). Its headers are reached by their path below src/
# ("scanning/rules/rules.h") or below the top ("support/files.h"), but only by
# this target and by the targets that link it: the folder is staged alone (a
# link in the build tree's include/ folder), so a header of a module that a
# target does not link, such as one of a higher tier, is not found. Without
# SOURCES the module is headers only (an INTERFACE library). Every target of
# one folder shares its stage.
function(velk_module name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
  if(rel MATCHES "^\\.\\.")
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
    if(NOT rel MATCHES "^(support|formats)(/|$)")
      message(FATAL_ERROR "velk_module(${name}) must be declared in a folder below src/, support/ or formats/")
    endif()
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
    velk_precompiled_headers(${name})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${stage})
    target_link_libraries(${name} INTERFACE ${A_LIBS})
  endif()
endfunction()

# velk_test(NAME SOURCES ... [LIBS ...] [SERIAL])
# A GoogleTest program registered with CTest; test cases are discovered when
# the tests run, so building never executes the program. Every test program
# links the testing library (testing/, velk_testing) and its product-folder
# fixture, which points the folders the product reads at a fresh temporary
# tree for each test. SERIAL: its cases run while no other test does (cases
# that time a browser's start).
function(velk_test name)
  if(NOT VELK_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "SERIAL" "" "SOURCES;LIBS" ${ARGN})
  set(serial)
  if(A_SERIAL)
    set(serial RUN_SERIAL TRUE)
  endif()
  add_executable(${name} ${A_SOURCES})
  # Every test's product folders lie in a temporary tree of its own (the
  # fixture of testing/include/velk/testing/product_folders.h).
  target_link_libraries(${name} PRIVATE ${A_LIBS} velk_testing velk_testing_product_folders GTest::gtest GTest::gmock
                        GTest::gtest_main)
  target_compile_options(${name} PRIVATE ${VELK_TEST_COMPILE_OPTIONS})
  velk_precompiled_headers(${name} TEST)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
    PROPERTIES ENVIRONMENT "VELK_TEST_BINARY_DIR=${CMAKE_CURRENT_BINARY_DIR}" ${serial})
endfunction()

# velk_fuzzer(NAME SOURCE CORPUS_DIR [LIBS ...])
# Every fuzz entry (LLVMFuzzerTestOneInput) is built twice: a replay program
# that CTest runs over the seed corpus, and, with VELK_FUZZ, a libFuzzer
# program for long runs (scripts/fuzz.sh).
function(velk_fuzzer name)
  cmake_parse_arguments(A "" "SOURCE;CORPUS" "LIBS" ${ARGN})
  if(VELK_BUILD_TESTS)
    # The replay driver is compiled once and linked into every replay.
    if(NOT TARGET velk_fuzz_replay_main)
      add_library(velk_fuzz_replay_main OBJECT ${PROJECT_SOURCE_DIR}/fuzz/replay_main.cpp)
      set_target_properties(velk_fuzz_replay_main PROPERTIES POSITION_INDEPENDENT_CODE OFF)
      target_compile_options(velk_fuzz_replay_main PRIVATE -fPIE)
      target_link_libraries(velk_fuzz_replay_main PRIVATE velk_testing)
    endif()
    add_executable(${name}_replay ${A_SOURCE})
    # The product folders it reads lie in a temporary tree (velk_testing).
    target_link_libraries(${name}_replay PRIVATE velk_fuzz_replay_main ${A_LIBS} velk_testing)
    add_test(NAME ${name}_corpus_replay COMMAND ${name}_replay ${A_CORPUS})
  endif()
  if(VELK_FUZZ)
    add_executable(${name}_fuzzer ${A_SOURCE})
    target_link_libraries(${name}_fuzzer PRIVATE ${A_LIBS})
    target_link_options(${name}_fuzzer PRIVATE -fsanitize=fuzzer)
  endif()
endfunction()

# velk_test_only_object(TARGET WHAT)
# TARGET holds keys or anchors made for the tests; once the whole project is
# configured, any target that links it or takes its objects and is not marked
# VELK_TEST_ONLY stops the configure ("target X links WHAT; only test programs may").
function(velk_check_test_only_users dir object what)
  get_property(targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY" OR t STREQUAL "${object}")
      continue()
    endif()
    get_target_property(srcs ${t} SOURCES)
    get_target_property(libs ${t} LINK_LIBRARIES)
    get_target_property(test_only ${t} VELK_TEST_ONLY)
    if(("${srcs}" MATCHES "${object}" OR "${libs}" MATCHES "${object}") AND NOT test_only)
      message(FATAL_ERROR "target ${t} links ${what}; only test programs may")
    endif()
  endforeach()
  get_property(subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    velk_check_test_only_users("${sub}" "${object}" "${what}")
  endforeach()
endfunction()
# Deferred arguments are expanded only when the call runs, so the objects wait
# in a global property and one deferred call checks them all.
function(velk_check_all_test_only_objects)
  get_property(objects GLOBAL PROPERTY VELK_TEST_ONLY_OBJECTS)
  foreach(object IN LISTS objects)
    get_property(what GLOBAL PROPERTY VELK_TEST_ONLY_WHAT_${object})
    velk_check_test_only_users("${PROJECT_SOURCE_DIR}" "${object}" "${what}")
  endforeach()
endfunction()
function(velk_test_only_object object what)
  get_property(objects GLOBAL PROPERTY VELK_TEST_ONLY_OBJECTS)
  if(NOT objects)
    cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL velk_check_all_test_only_objects)
  endif()
  set_property(GLOBAL APPEND PROPERTY VELK_TEST_ONLY_OBJECTS ${object})
  set_property(GLOBAL PROPERTY VELK_TEST_ONLY_WHAT_${object} "${what}")
endfunction()
