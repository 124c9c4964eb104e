# cmake -DIN=<file> -DOUT=<source.cpp> -DNAME=<resource name> -P KivoEmbedResource.cmake
# Writes a C++ source that registers the file's bytes as an embedded resource (POSIX build; the
# Windows build carries the same file as RCDATA).
file(READ "${IN}" _hex HEX)
string(REPEAT "[0-9a-f]" 32 _row)
string(REGEX REPLACE "(${_row})" "\\1\n" _hex "${_hex}")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" _hex "${_hex}")
string(REGEX REPLACE "\n$" "" _hex "${_hex}")
string(REPLACE "\n" "\"\n    \"" _hex "${_hex}")
file(WRITE "${OUT}.tmp" "// Generated from ${IN}; do not edit.
#include \"kivo/platform/resources.hpp\"

namespace {

const char kBytes[] =
    \"${_hex}\";

const kivo::platform::EmbeddedResourceRegistration kRegistration(
    \"${NAME}\", std::string_view(kBytes, sizeof kBytes - 1));

}  // namespace
")
file(RENAME "${OUT}.tmp" "${OUT}")
