# The platform layer of the Windows build of the whole tree (cmake/VelkWindows.cmake):
# the Win32 side of every facility, the text rules of common/, and the
# pre-execution port client. platform/CMakeLists.txt reads this file instead
# of declaring the host side when the tree is built for Windows.
file(GLOB VELK_PLATFORM_WIN_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../common/*.cpp)
add_library(velk_platform STATIC ${VELK_PLATFORM_WIN_SOURCES})
target_include_directories(velk_platform PUBLIC ${CMAKE_CURRENT_LIST_DIR}/../include PRIVATE ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(velk_platform PUBLIC velk_base Threads::Threads PkgConfig::SODIUM fmt::fmt
  PRIVATE Boost::headers ZLIB::ZLIB)
target_link_libraries(velk_platform PUBLIC shell32 ole32 oleaut32 uuid advapi32 bcrypt crypt32 user32 ntdll
  winhttp ws2_32 mswsock iphlpapi psapi)

add_library(velk_preexec_port_client STATIC ${CMAKE_CURRENT_LIST_DIR}/minifilter/port-client/protocol.cpp
  ${CMAKE_CURRENT_LIST_DIR}/minifilter/port-client/policy.cpp)
target_include_directories(velk_preexec_port_client PUBLIC ${CMAKE_CURRENT_LIST_DIR}/minifilter/port-client/include)
target_link_libraries(velk_preexec_port_client PUBLIC velk_base)

# The doubles, for the test support the folders declare (left out of the
# default target, see cmake/VelkWindows.cmake).
file(GLOB VELK_PLATFORM_TESTING_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/../testing/*.cpp)
add_library(velk_platform_testing STATIC ${VELK_PLATFORM_TESTING_SOURCES})
target_include_directories(velk_platform_testing PUBLIC ${CMAKE_CURRENT_LIST_DIR}/../testing)
target_link_libraries(velk_platform_testing PUBLIC velk_platform nlohmann_json::nlohmann_json)
