# cmake -DOUT=<source.cpp> -DCERTS="<file>;<file>..." -P embed_roots.cmake
# Writes the source of builtin_root_certificates(): the PEM certificates, concatenated in the
# given order.
set(_pem "")
foreach(_file ${CERTS})
  file(READ "${_file}" _text)
  string(APPEND _pem "${_text}")
  if(NOT _text MATCHES "\n$")
    string(APPEND _pem "\n")
  endif()
endforeach()
if(NOT _pem MATCHES "-----BEGIN CERTIFICATE-----")
  message(FATAL_ERROR "No root certificates in: ${CERTS}")
endif()
file(WRITE "${OUT}.tmp" "// Generated from Debian's ca-certificates (the Mozilla list); do not edit.
#include \"kivo/api/http_client.hpp\"

namespace kivo::client {

std::string_view builtin_root_certificates() {
  static constexpr char kPem[] = R\"KIVOPEM(${_pem})KIVOPEM\";
  return std::string_view(kPem, sizeof kPem - 1);
}

}  // namespace kivo::client
")
file(RENAME "${OUT}.tmp" "${OUT}")
