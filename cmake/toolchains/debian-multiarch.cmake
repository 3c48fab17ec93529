# The part every board toolchain shares: Debian's cross compiler for CORVANE_TARGET_TRIPLET, the
# target's libraries and pkg-config files from its multiarch packages installed in the root file
# system (dpkg --add-architecture), and qemu user emulation so that CTest runs the foreign tests.
# Included by the toolchain file of each architecture after it sets the triplet and the emulator.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${CORVANE_TARGET_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${CORVANE_TARGET_TRIPLET}-g++)
# Multiarch keeps the target's libraries in lib/<triplet> under the ordinary prefixes.
set(CMAKE_LIBRARY_ARCHITECTURE ${CORVANE_TARGET_TRIPLET})

# pkg-config reads only the target's .pc files; the build machine's would link the wrong libraries.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${CORVANE_TARGET_TRIPLET}/pkgconfig:/usr/share/pkgconfig")
unset(ENV{PKG_CONFIG_PATH})

# No -L: the emulated loader and libraries are the multiarch ones in the root file system, the
# same that a board runs, not the cross compiler's private copy of the C library.
find_program(CORVANE_EMULATOR ${CORVANE_TARGET_EMULATOR})
if(NOT CORVANE_EMULATOR)
  message(FATAL_ERROR "${CORVANE_TARGET_EMULATOR} not found: install qemu-user-static")
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR ${CORVANE_EMULATOR})
