# How every piece built for Windows sees the system's headers: the lean
# windows.h without the min/max macros, and the API of the oldest Windows the
# executables run on, Windows 8 (6.2: GetSystemTimePreciseAsFileTime); what
# later systems add is looked up at run time or has a fallback. Linked by
# whatever includes a Windows header.
add_library(dovrin-windows-api INTERFACE)
target_compile_definitions(dovrin-windows-api INTERFACE
  WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0602 WINVER=0x0602)

# The executables state that minimum in their headers (the linker's default
# is 4.0, older than what they import).
add_link_options(-Wl,--major-os-version=6,--minor-os-version=2,--major-subsystem-version=6,--minor-subsystem-version=2)

# Release builds keep each executable's debug information in a file beside it
# ("name.exe.debug", which the executable names through a debug link) rather
# than in the executable: the statically linked C++ runtime's alone is tens
# of megabytes.
if(CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo)$")
  foreach(lang C CXX)
    set(CMAKE_${lang}_LINK_EXECUTABLE "${CMAKE_${lang}_LINK_EXECUTABLE} && ${CMAKE_OBJCOPY} --only-keep-debug <TARGET> <TARGET>.debug && ${CMAKE_OBJCOPY} --strip-debug --add-gnu-debuglink=<TARGET>.debug <TARGET>")
  endforeach()
endif()
