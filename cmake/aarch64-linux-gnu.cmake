# Cross build for 64-bit ARM Linux with Debian's cross compiler and the arm64 packages of the
# multiarch layout (scripts/install_deps.sh --aarch64):
#   cmake -S . -B build/aarch64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
# Libraries, CMake packages and pkg-config files come from /usr/lib/aarch64-linux-gnu only;
# headers are the shared /usr/include plus /usr/include/aarch64-linux-gnu, which the Debian
# cross compiler searches itself.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# The host's pkg-config, reading only the arm64 and architecture-independent .pc files.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig")

# Test discovery and ctest run the arm64 binaries through qemu's user-mode emulator, loaded by
# the multiarch libc6:arm64's own loader. Not -L /usr/aarch64-linux-gnu: that loader is the
# cross package's glibc build, and paired with the multiarch libc.so.6 pthread_create never
# returns.
find_program(QEL_QEMU_AARCH64 qemu-aarch64)
if(QEL_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${QEL_QEMU_AARCH64}")
endif()
