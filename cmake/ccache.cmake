# ccache as the compiler launcher when it is installed. scripts/build sets CCACHE_BASEDIR to
# the source folder, so a clone in another folder hits the same cache; CCACHE_DIR defaults
# to ~/.cache/ccache.
find_program(HOLVEX_CCACHE ccache)
if(HOLVEX_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  set(CMAKE_C_COMPILER_LAUNCHER ${HOLVEX_CCACHE})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${HOLVEX_CCACHE})
endif()
