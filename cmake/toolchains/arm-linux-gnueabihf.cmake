# Cross build for 32-bit ARM boards with hardware floating point (Debian armhf), tests run under
# qemu-arm.
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CORVANE_TARGET_TRIPLET arm-linux-gnueabihf)
set(CORVANE_TARGET_EMULATOR qemu-arm-static)
include(${CMAKE_CURRENT_LIST_DIR}/debian-multiarch.cmake)
