# ccache as the compiler launcher when it is installed. The base directory is the source
# folder, so a clone in another folder hits the same cache (scripts/build also exports it);
# the cache is CCACHE_DIR, ~/.cache/ccache by default. The precompiled headers need the
# cache to overlook their time stamps and macros.
find_program(HOLVEX_CCACHE ccache)
if(HOLVEX_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  # The working folder stays out of the hash of debug builds too (their debug info may name
  # the folder of the first build).
  set(launcher ${CMAKE_COMMAND} -E env CCACHE_BASEDIR=${CMAKE_SOURCE_DIR} CCACHE_NOHASHDIR=1
      CCACHE_SLOPPINESS=pch_defines,time_macros ${HOLVEX_CCACHE})
  set(CMAKE_C_COMPILER_LAUNCHER ${launcher})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${launcher})
endif()
