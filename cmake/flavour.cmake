# Compiler flags per build flavour; warnings are errors everywhere.
set(NAS_WARNINGS -Wall -Wextra -Werror)
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  list(APPEND NAS_WARNINGS -Wthread-safety)
endif()

if(NOT CMAKE_BUILD_TYPE)
  if(NAS_FLAVOUR STREQUAL "release" OR NAS_FLAVOUR STREQUAL "m32")
    set(CMAKE_BUILD_TYPE RelWithDebInfo)
  else()
    set(CMAKE_BUILD_TYPE Debug)
  endif()
endif()

if(NAS_FLAVOUR STREQUAL "asan")
  set(NAS_SAN_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
elseif(NAS_FLAVOUR STREQUAL "tsan")
  set(NAS_SAN_FLAGS -fsanitize=thread -fno-omit-frame-pointer)
elseif(NAS_FLAVOUR STREQUAL "release" OR NAS_FLAVOUR STREQUAL "m32")
  set(NAS_SAN_FLAGS "")
else()
  message(FATAL_ERROR "unknown NAS_FLAVOUR ${NAS_FLAVOUR}")
endif()
if(NAS_SAN_FLAGS)
  add_compile_options(${NAS_SAN_FLAGS})
  add_link_options(${NAS_SAN_FLAGS})
endif()
add_compile_definitions(_FILE_OFFSET_BITS=64)

# pkg-config describes the 64-bit libraries unless it reads the i386 .pc
# files instead (the -m32 flags themselves come from the configure line).
if(NAS_FLAVOUR STREQUAL "m32")
  set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/i386-linux-gnu/pkgconfig:/usr/share/pkgconfig)
endif()
