# What both ARM toolchains share: libraries and pkg-config files of the target architecture
# only (its multiarch directory), programs of the build machine.
string(REPLACE "-gcc" "" AGENT_CROSS_TRIPLET "${CMAKE_C_COMPILER}")
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${AGENT_CROSS_TRIPLET}/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_STRIP "/usr/bin/${AGENT_CROSS_TRIPLET}-strip" CACHE FILEPATH "strip of the target")
