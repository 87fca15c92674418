# Writes OUTPUT, a C++ header holding the bytes of INPUT unchanged as
# `inline constexpr std::string_view NAME` in namespace korvanta::embedded.
# Run as: cmake -DINPUT=... -DOUTPUT=... -DNAME=... -P embed_text.cmake
file(READ "${INPUT}" _hex HEX)
string(LENGTH "${_hex}" _digits)
math(EXPR _size "${_digits} / 2")
# A string literal of hexadecimal escapes, sixteen bytes a line: constant,
# any byte allowed, nothing in the text read as C++.
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" _bytes "${_hex}")
string(REGEX REPLACE "(\\\\x..\\\\x..\\\\x..\\\\x..\\\\x..\\\\x..\\\\x..\\\\x..\\\\x..\\\\x..\\\\x..\\\\x..\\\\x..\\\\x..\\\\x..\\\\x..)" "\\1\"\n\"" _bytes "${_bytes}")
get_filename_component(_source "${INPUT}" NAME)
set(_text "// Generated from ${_source} at build time; edit that file instead.
#pragma once

#include <string_view>

namespace korvanta::embedded {

inline constexpr std::string_view ${NAME}{
\"${_bytes}\", ${_size}};

}  // namespace korvanta::embedded
")
# Rewritten only when it changes, so that dependants are not rebuilt needlessly.
file(WRITE "${OUTPUT}.tmp" "${_text}")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
