# The sources of velk_base, in two sets, read by base/CMakeLists.txt and by
# the Windows cross build (platform/windows/CMakeLists.txt):
#   VELK_BASE_PURE_SOURCES    the standard library only; compiled into both builds
#   VELK_BASE_HOSTED_SOURCES  need libsodium, {fmt} or nlohmann-json; not in the platform test build
set(VELK_BASE_DIR ${CMAKE_CURRENT_LIST_DIR})
set(VELK_BASE_PURE_SOURCES
  ${VELK_BASE_DIR}/src/entropy.cpp
  ${VELK_BASE_DIR}/src/hex.cpp
  ${VELK_BASE_DIR}/src/number_text.cpp
  ${VELK_BASE_DIR}/src/json/value.cpp
  ${VELK_BASE_DIR}/src/json/writer.cpp
  ${VELK_BASE_DIR}/src/paths.cpp
  ${VELK_BASE_DIR}/src/strings.cpp
  ${VELK_BASE_DIR}/src/text.cpp)
set(VELK_BASE_HOSTED_SOURCES
  ${VELK_BASE_DIR}/src/base64.cpp
  ${VELK_BASE_DIR}/src/bytes.cpp
  ${VELK_BASE_DIR}/src/json/codec.cpp
  ${VELK_BASE_DIR}/src/json/parse.cpp
  ${VELK_BASE_DIR}/src/time.cpp)
# The tests of the pure sources, run under wine too.
set(VELK_BASE_PURE_TEST_SOURCES
  ${VELK_BASE_DIR}/tests/hex_test.cpp
  ${VELK_BASE_DIR}/tests/number_text_test.cpp
  ${VELK_BASE_DIR}/tests/paths_test.cpp
  ${VELK_BASE_DIR}/tests/siphash_test.cpp
  ${VELK_BASE_DIR}/tests/strings_test.cpp)
