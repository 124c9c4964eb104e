# cmake -DDIR=<page folder> -DGEN=<compressed folder> -DFILES=<a|b|c> -DOUT=<source> -P ...
string(REPLACE "|" ";" _files "${FILES}")
set(_arrays "")
set(_entries "")
set(_script_hash "")
set(_n 0)
foreach(_f ${_files})
  file(READ "${GEN}/${_f}.br" _hex HEX)
  file(SIZE "${DIR}/${_f}" _size)
  string(LENGTH "${_hex}" _hex_len)
  math(EXPR _stored "${_hex_len} / 2")
  string(REPEAT "[0-9a-f]" 32 _row)
  string(REGEX REPLACE "(${_row})" "\\1\n" _hex "${_hex}")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" _hex "${_hex}")
  string(REGEX REPLACE "\n$" "" _hex "${_hex}")
  string(REPLACE "\n" "\"\n    \"" _hex "${_hex}")
  string(APPEND _arrays "// /${_f}: ${_stored} bytes stored, ${_size} served\nconst char kFile${_n}[] =\n    \"${_hex}\";\n\n")
  string(APPEND _entries "      {\"/${_f}\", {std::string_view(kFile${_n}, sizeof kFile${_n} - 1), ${_size}}},\n")
  if(_script_hash STREQUAL "" AND _f MATCHES "\\.js$")
    file(SHA256 "${DIR}/${_f}" _script_hash)
  endif()
  math(EXPR _n "${_n} + 1")
endforeach()
file(WRITE "${OUT}.tmp" "// The page assets, Brotli-compressed (generated at build time; do not edit).
#include \"kivo/shell/assets.hpp\"

namespace {

${_arrays}}  // namespace

namespace kivo::shell {

const AssetTable& built_page_assets() {
  static const AssetTable table{{
${_entries}  }, \"${_script_hash}\"};
  return table;
}

}  // namespace kivo::shell
")
file(RENAME "${OUT}.tmp" "${OUT}")
