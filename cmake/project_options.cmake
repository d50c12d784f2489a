# Compiler settings shared by every target of ours.
#
# qvx_options is an interface target that our own libraries, programs and
# tests link privately: warnings as errors apply to our code only, never to
# GoogleTest or other third-party code built alongside.

add_library(qvx_options INTERFACE)
target_compile_options(qvx_options INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion
  -Wnon-virtual-dtor -Wold-style-cast -Wcast-align
  -Werror)

if(WIN32)
  # x87 arithmetic on i686 rounds differently from x86-64; SSE2 makes both
  # builds produce the same bytes for every record.
  add_compile_options(-msse2 -mfpmath=sse)
  # Static runtime: the programs then import only KERNEL32 and msvcrt.
  add_link_options(-static -static-libgcc -static-libstdc++)
  add_compile_definitions(WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0601)
endif()

set(QVX_SANITIZE "" CACHE STRING "Sanitizers to build with, e.g. address,undefined")
if(QVX_SANITIZE)
  add_compile_options(-fsanitize=${QVX_SANITIZE} -fno-sanitize-recover=all
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${QVX_SANITIZE})
endif()
