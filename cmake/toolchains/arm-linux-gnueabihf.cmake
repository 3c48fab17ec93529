# Cross build for 32-bit ARM boards with hardware floating point (Debian armhf), tests run under
# qemu-arm.
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CORVANE_TARGET_TRIPLET arm-linux-gnueabihf)
set(CORVANE_TARGET_EMULATOR qemu-arm-static)
include(${CMAKE_CURRENT_LIST_DIR}/debian-multiarch.cmake)
# GCC notes that passing some std::vector iterators changed ABI in GCC 7.1; everything here is
# built with one compiler, so the note says nothing about this build.
string(APPEND CMAKE_CXX_FLAGS_INIT " -Wno-psabi")
