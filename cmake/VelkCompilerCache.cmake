# The compiler cache (ccache), shared by every checkout on this machine.
# Included before project() by the top-level project and by the Windows cross
# build (platform/windows).
#
# Paths below the checkout are hashed relative to the build folder, and the
# build folder itself is not hashed, so a fresh clone in another place reuses
# what an earlier clone compiled. Each clone makes its own header caches
# (precompiled headers hold the clone's full paths), and a compile that reads
# one is hashed with a sum of what made it instead of its bytes, so it is
# served across clones too (cmake/compiler-cache-launch). The precompiled
# headers need the pch_defines and time_macros sloppiness (ccache cannot see
# which macros a header cache reads), and the include-file times: a header
# cache is always newer than the compile that reads it. The cache folder is
# ccache's own (CCACHE_DIR, else ~/.cache/ccache). A launcher given to CMake
# (CMAKE_CXX_COMPILER_LAUNCHER, as a cache entry or in the environment) is
# kept.
if(NOT DEFINED CMAKE_CXX_COMPILER_LAUNCHER AND NOT DEFINED ENV{CMAKE_CXX_COMPILER_LAUNCHER})
  find_program(VELK_CCACHE ccache)
  if(VELK_CCACHE)
    get_filename_component(_velk_checkout ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)
    # The launcher sets ccache's settings (see its comment).
    set(_velk_launcher ${_velk_checkout}/cmake/compiler-cache-launch ${_velk_checkout} ${VELK_CCACHE})
    set(CMAKE_C_COMPILER_LAUNCHER ${_velk_launcher})
    set(CMAKE_CXX_COMPILER_LAUNCHER ${_velk_launcher})
  endif()
endif()
