# The whole tree built for 64-bit Windows with mingw-w64. Included by the
# top-level CMakeLists.txt right after project() when it is configured with
# cmake/toolchain-mingw64.cmake:
#
#   cmake -S . -B build-windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw64.cmake
#   cmake --build build-windows
#
# builds every library and program (ostel.exe, velk-daemon.exe, velk-invoke.exe
# ...), with the web pages embedded as on Linux. The libraries it links are
# built from Debian's source packages by scripts/windows-deps.sh into a prefix
# outside the checkout; give it as VELK_WINDOWS_DEPS_PREFIX, or leave that
# empty and the configure runs the script (which reuses its cache).
#
# Test programs, benchmarks and fuzz drivers are not built here: the Windows
# side of the platform layer has its own test program (platform/windows,
# scripts/cross-test.sh), and scripts/windows-test.sh runs the programs
# built here under wine.
set(VELK_WINDOWS ON)

set(VELK_WINDOWS_DEPS_PREFIX "" CACHE PATH "Prefix of the Windows libraries (scripts/windows-deps.sh)")
if(NOT VELK_WINDOWS_DEPS_PREFIX)
  message(STATUS "Windows libraries: running scripts/windows-deps.sh")
  execute_process(COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/windows-deps.sh
    OUTPUT_VARIABLE _velk_deps_out RESULT_VARIABLE _velk_deps_status OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT _velk_deps_status EQUAL 0)
    message(FATAL_ERROR "scripts/windows-deps.sh failed (see above)")
  endif()
  string(REGEX REPLACE ".*\n" "" _velk_deps_out "${_velk_deps_out}")
  set(VELK_WINDOWS_DEPS_PREFIX "${_velk_deps_out}" CACHE PATH "" FORCE)
endif()
if(NOT EXISTS ${VELK_WINDOWS_DEPS_PREFIX}/.complete)
  message(FATAL_ERROR "${VELK_WINDOWS_DEPS_PREFIX} is not a complete prefix of scripts/windows-deps.sh")
endif()

# Libraries and packages come from the prefix and the tool chain's own root
# (zlib); pkg-config reads only the prefix's files.
list(PREPEND CMAKE_FIND_ROOT_PATH ${VELK_WINDOWS_DEPS_PREFIX})
# Static archives only: the programs are linked with -static, and an import
# library found for one name (libz.dll.a through a .pc file's -lz) beside the
# archive found for another would define the same functions twice.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
set(ENV{PKG_CONFIG_LIBDIR} ${VELK_WINDOWS_DEPS_PREFIX}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
set(OPENSSL_ROOT_DIR ${VELK_WINDOWS_DEPS_PREFIX})
set(OPENSSL_USE_STATIC_LIBS ON)
set(ZLIB_USE_STATIC_LIBS ON)

# The header-only libraries are Debian's own (libboost-dev, nlohmann-json3-dev).
# Only their folders are staged for the cross compiler, never the whole of
# /usr/include, whose C library headers are this machine's.
set(_velk_host_headers ${PROJECT_BINARY_DIR}/windows-host-headers)
foreach(dir boost nlohmann)
  if(NOT EXISTS ${_velk_host_headers}/${dir})
    file(MAKE_DIRECTORY ${_velk_host_headers})
    file(CREATE_LINK /usr/include/${dir} ${_velk_host_headers}/${dir} SYMBOLIC)
  endif()
endforeach()
set(Boost_NO_BOOST_CMAKE ON)
set(Boost_INCLUDE_DIR ${_velk_host_headers} CACHE PATH "" FORCE)
file(READ /usr/include/nlohmann/detail/abi_macros.hpp _velk_json_abi)
string(REGEX MATCH "NLOHMANN_JSON_VERSION_MAJOR ([0-9]+).*NLOHMANN_JSON_VERSION_MINOR ([0-9]+).*NLOHMANN_JSON_VERSION_PATCH ([0-9]+)"
  _velk_json_version "${_velk_json_abi}")
set(_velk_json_config ${PROJECT_BINARY_DIR}/windows-host-config/nlohmann_json)
file(WRITE ${_velk_json_config}/nlohmann_jsonConfig.cmake
  "if(NOT TARGET nlohmann_json::nlohmann_json)\n"
  "  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)\n"
  "  set_target_properties(nlohmann_json::nlohmann_json PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${_velk_host_headers})\n"
  "endif()\n")
file(WRITE ${_velk_json_config}/nlohmann_jsonConfigVersion.cmake
  "set(PACKAGE_VERSION ${CMAKE_MATCH_1}.${CMAKE_MATCH_2}.${CMAKE_MATCH_3})\n"
  "if(PACKAGE_FIND_VERSION VERSION_GREATER PACKAGE_VERSION)\n  set(PACKAGE_VERSION_COMPATIBLE FALSE)\n"
  "else()\n  set(PACKAGE_VERSION_COMPATIBLE TRUE)\nendif()\n")
set(nlohmann_json_DIR ${_velk_json_config} CACHE PATH "" FORCE)

# Only the product: no test programs, benchmarks or fuzz drivers, and no
# sanitizers (mingw-w64 has none). The libraries' header cache is made as on
# Linux (VELK_PCH): parsing the standard headers and {fmt} is most of a
# source's compile with GCC at -O1, and the cache takes about a quarter off
# the heaviest sources.
set(VELK_BUILD_TESTS OFF CACHE BOOL "" FORCE)
set(VELK_BUILD_BENCH OFF CACHE BOOL "" FORCE)
set(VELK_SANITIZE OFF CACHE BOOL "" FORCE)
set(VELK_FUZZ OFF CACHE BOOL "" FORCE)

# -O1: about half the time of -O2, and without GCC 12's -O2 flow warnings
# (-Wrestrict, -Wmaybe-uninitialized), which mingw-w64's standard library
# sets off where nothing is wrong.
set(CMAKE_C_FLAGS_RELEASE "-O1 -DNDEBUG" CACHE STRING "" FORCE)
set(CMAKE_CXX_FLAGS_RELEASE "-O1 -DNDEBUG" CACHE STRING "" FORCE)
# Even at -O1, mingw-w64's GCC 12 reports std::optional's storage as "maybe
# used uninitialized" when an optional is destroyed on a path that never
# filled it (GCC bugs 80635 and 105562; seen in mailguard's header unfolding
# and the engine's controlled scan). Every other warning stays an error;
# the Linux builds keep this one too.
add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-maybe-uninitialized>)
# GCC 12 also finds a memcpy inside libstdc++'s char_traits "out of the
# bounds" of a std::string, overflowing or over-reading it, when a string is
# built from pieces (GCC bugs 105329 and 105651). In a system header that is
# silent, but a header read from the header cache loses its system-header
# mark, so with the cache the same false reports appear in sources that only
# concatenate strings. The Linux builds keep these warnings.
add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-array-bounds> $<$<COMPILE_LANGUAGE:CXX>:-Wno-stringop-overflow>
                    $<$<COMPILE_LANGUAGE:CXX>:-Wno-stringop-overread>)
add_compile_definitions(UNICODE _UNICODE _WIN32_WINNT=0x0A00 WINVER=0x0A00 NOMINMAX WIN32_LEAN_AND_MEAN)
# The runtime is linked in, so that wine (or a customer's machine) needs no
# DLL beside the programs.
add_link_options(-static -static-libgcc -static-libstdc++)

# Test support (the testing library, the platform doubles, the fixtures of
# the tiers) is declared by the folders as on Linux; none of it is part of
# the product, so it is left out of this build's default target.
function(velk_windows_leave_out_test_support dir)
  get_property(targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY")
      continue()
    endif()
    get_target_property(test_only ${t} VELK_TEST_ONLY)
    get_target_property(srcs ${t} SOURCES)
    if(test_only OR t MATCHES "(_testing|_test_support|_test_keys|_test_child|_tests?)$" OR t MATCHES "^velk_testing"
       OR "${srcs}" MATCHES "/(tests|testing)/")
      set_target_properties(${t} PROPERTIES EXCLUDE_FROM_ALL ON)
    endif()
  endforeach()
  get_property(subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    velk_windows_leave_out_test_support("${sub}")
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL velk_windows_leave_out_test_support ${PROJECT_SOURCE_DIR})

# ostel is a windowed program: it neither creates nor attaches a console, and
# what its command-line modes print reaches only a caller that redirected its
# standard handles.
function(velk_windows_programs)
  set_target_properties(ostel PROPERTIES WIN32_EXECUTABLE ON)
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL velk_windows_programs)
