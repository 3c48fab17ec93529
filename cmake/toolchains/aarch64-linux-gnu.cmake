# Cross build for 64-bit ARM boards (Debian arm64), tests run under qemu-aarch64.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CORVANE_TARGET_TRIPLET aarch64-linux-gnu)
set(CORVANE_TARGET_EMULATOR qemu-aarch64-static)
include(${CMAKE_CURRENT_LIST_DIR}/debian-multiarch.cmake)
