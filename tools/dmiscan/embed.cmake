# Writes OUT, a C++ header holding the bytes of IN as NAME, a
# std::string_view: files dmiscan carries (the audit page's script) kept as
# files of their own in the source tree and compiled in at build time.
# Every byte is written as a \x escape, so any file fits unchanged.
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR size "${digits} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" escaped "${hex}")
# 32 bytes (128 characters of escapes) a line.
string(REGEX REPLACE "([^\n]{128})" "\\1\"\n    \"" lines "${escaped}")
get_filename_component(from "${IN}" NAME)
file(WRITE "${OUT}.tmp"
  "// Generated from ${from} by embed.cmake; edit ${from}.\n"
  "#pragma once\n#include <string_view>\n"
  "inline constexpr std::string_view ${NAME}{\n    \"${lines}\", ${size}};\n")
execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different "${OUT}.tmp" "${OUT}")
file(REMOVE "${OUT}.tmp")
