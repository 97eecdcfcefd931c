# Cross build for 32-bit ARM Linux (armhf) with Debian's cross compiler and
# the armhf multiarch -dev packages (dpkg --add-architecture armhf), which
# live in /usr/lib/arm-linux-gnueabihf and /usr/include/arm-linux-gnueabihf.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(_triplet arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${_triplet}-gcc)
set(CMAKE_CXX_COMPILER ${_triplet}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${_triplet})

# Multiarch: the target's files sit beside the build machine's under /usr,
# told apart by the architecture folder, so the root stays "/"; the cross
# compiler's own runtime is in /usr/arm-linux-gnueabihf.
set(CMAKE_FIND_ROOT_PATH /usr/${_triplet} /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Keep the build machine's x86_64 libraries out of every search.
set(CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu /lib/x86_64-linux-gnu
    /usr/lib/x86_64-linux-gnu/cmake /usr/include/x86_64-linux-gnu)

# pkg-config must read the armhf .pc files only.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${_triplet}/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# The armhf net-snmp headers unpacked by scripts/deps.sh armhf.
if(NOT DEFINED TAVREL_SNMP_ROOT)
  set(TAVREL_SNMP_ROOT /opt/tavrel-cross/armhf-snmp CACHE PATH "")
endif()

# Test binaries run on the build machine under qemu-arm. -L makes the ELF
# interpreter and the cross libc come from /usr/arm-linux-gnueabihf; the
# multiarch libraries (jsoncpp, boost, net-snmp, ...) come from the armhf
# folders named in LD_LIBRARY_PATH.
find_program(TAVREL_QEMU_ARM qemu-arm)
if(TAVREL_QEMU_ARM)
  set(CMAKE_CROSSCOMPILING_EMULATOR
      ${TAVREL_QEMU_ARM} -L /usr/${_triplet}
      -E LD_LIBRARY_PATH=/usr/${_triplet}/lib:/usr/lib/${_triplet}:/lib/${_triplet}
      CACHE STRING "Runs armhf programs on the build machine")
endif()
