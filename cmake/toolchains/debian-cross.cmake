# Shared part of the cross toolchain files: Debian's cross compiler for
# COMPORT_CROSS_TRIPLET (g++-TRIPLET), libraries and headers from its
# /usr/TRIPLET only, programs from the build machine.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${COMPORT_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${COMPORT_CROSS_TRIPLET}-g++)
set(CMAKE_FIND_ROOT_PATH /usr/${COMPORT_CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# The test programs cannot run on the build machine: their cases are listed
# where they run (the cross tier's guest), not after each link.
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
