# How every piece built for Windows sees the system's headers: the lean
# windows.h without the min/max macros, and the API of the oldest Windows the
# executables run on. Linked by whatever includes a Windows header.
add_library(dovrin-windows-api INTERFACE)
target_compile_definitions(dovrin-windows-api INTERFACE
  WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0A00 WINVER=0x0A00)
