# Third-party libraries, as imported targets that any target of either build links:
#   kivo::curl (libcurl with its TLS library), kivo::sodium, kivo::brotlidec, kivo::brotlienc,
#   kivo::zlib.
# Linux: Debian's -dev packages. Windows: Debian's MinGW zlib, and the others cross-built from
# Debian's source packages by cmake/third-party/ into this build folder, once: the project is
# configured and built here at configure time and is a no-op when everything is already built.
if(WIN32)
  set(KIVO_DEBIAN_SOURCES "${CMAKE_BINARY_DIR}/../debian-sources" CACHE PATH
      "Folder of the Debian source packages that scripts/dev setup fetches")
  set(_tp "${CMAKE_BINARY_DIR}/_third_party")
  set(_tp_prefix "${_tp}/prefix")
  if(DEFINED ENV{KIVO_JOBS})
    set(_tp_jobs "$ENV{KIVO_JOBS}")
  else()
    cmake_host_system_information(RESULT _tp_jobs QUERY NUMBER_OF_LOGICAL_CORES)
  endif()
  if(NOT EXISTS "${_tp}/build/build.ninja")
    message(STATUS "Third-party libraries: configuring their build in ${_tp}")
    execute_process(
      COMMAND "${CMAKE_COMMAND}" -S "${CMAKE_CURRENT_LIST_DIR}/third-party" -B "${_tp}/build"
              -G Ninja "-DKIVO_DEBIAN_SOURCES=${KIVO_DEBIAN_SOURCES}"
              "-DKIVO_THIRD_PARTY_PREFIX=${_tp_prefix}" "-DKIVO_JOBS=${_tp_jobs}"
      RESULT_VARIABLE _rc)
    if(NOT _rc EQUAL 0)
      message(FATAL_ERROR "Configuring the third-party libraries failed")
    endif()
  endif()
  message(STATUS "Third-party libraries: building what is not built yet (-j ${_tp_jobs})")
  execute_process(COMMAND "${CMAKE_COMMAND}" --build "${_tp}/build" -j ${_tp_jobs}
                  RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "Building the third-party libraries failed; see the logs in ${_tp}/build/work")
  endif()

  function(_kivo_static_import name file)
    cmake_parse_arguments(I "" "" "DEFINES;LINKS" ${ARGN})
    if(NOT EXISTS "${file}")
      message(FATAL_ERROR "${file} is missing")
    endif()
    add_library(${name} STATIC IMPORTED GLOBAL)
    set_target_properties(${name} PROPERTIES
      IMPORTED_LOCATION "${file}"
      INTERFACE_INCLUDE_DIRECTORIES "${_tp_prefix}/include"
      INTERFACE_COMPILE_DEFINITIONS "${I_DEFINES}"
      INTERFACE_LINK_LIBRARIES "${I_LINKS}")
  endfunction()
  set(_lib "${_tp_prefix}/lib")
  _kivo_static_import(kivo::mbedcrypto "${_lib}/libmbedcrypto.a" LINKS advapi32 bcrypt)
  _kivo_static_import(kivo::mbedx509 "${_lib}/libmbedx509.a" LINKS kivo::mbedcrypto)
  _kivo_static_import(kivo::mbedtls "${_lib}/libmbedtls.a" LINKS kivo::mbedx509)
  _kivo_static_import(kivo::curl "${_lib}/libcurl.a" DEFINES CURL_STATICLIB
                      LINKS kivo::mbedtls ws2_32 bcrypt advapi32 crypt32)
  _kivo_static_import(kivo::sodium "${_lib}/libsodium.a" DEFINES SODIUM_STATIC LINKS advapi32)
  _kivo_static_import(kivo::brotlicommon "${_lib}/libbrotlicommon-static.a")
  _kivo_static_import(kivo::brotlidec "${_lib}/libbrotlidec-static.a" LINKS kivo::brotlicommon)
  _kivo_static_import(kivo::brotlienc "${_lib}/libbrotlienc-static.a" LINKS kivo::brotlicommon)
  # Debian's MinGW package; its header is on the cross compiler's own include path.
  set(_zlib /usr/x86_64-w64-mingw32/lib/libz.a)
  if(NOT EXISTS "${_zlib}")
    message(FATAL_ERROR "${_zlib} is missing: install libz-mingw-w64-dev (scripts/dev setup)")
  endif()
  add_library(kivo::zlib STATIC IMPORTED GLOBAL)
  set_target_properties(kivo::zlib PROPERTIES IMPORTED_LOCATION "${_zlib}")
else()
  find_package(CURL REQUIRED)
  find_package(ZLIB REQUIRED)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(KIVO_SODIUM REQUIRED IMPORTED_TARGET GLOBAL libsodium)
  pkg_check_modules(KIVO_BROTLIDEC REQUIRED IMPORTED_TARGET GLOBAL libbrotlidec)
  pkg_check_modules(KIVO_BROTLIENC REQUIRED IMPORTED_TARGET GLOBAL libbrotlienc)
  set_target_properties(CURL::libcurl ZLIB::ZLIB PROPERTIES IMPORTED_GLOBAL TRUE)
  foreach(_pair "curl;CURL::libcurl" "zlib;ZLIB::ZLIB" "sodium;PkgConfig::KIVO_SODIUM"
                "brotlidec;PkgConfig::KIVO_BROTLIDEC" "brotlienc;PkgConfig::KIVO_BROTLIENC")
    list(GET _pair 0 _name)
    list(GET _pair 1 _target)
    add_library(kivo::${_name} INTERFACE IMPORTED GLOBAL)
    set_target_properties(kivo::${_name} PROPERTIES INTERFACE_LINK_LIBRARIES ${_target})
  endforeach()
endif()

# Each library linked into one small program and used for real (under Wine on Windows).
kivo_add_test(third_party_tests
  SOURCES "${CMAKE_CURRENT_LIST_DIR}/third-party/tests/third_party_test.cpp"
  LIBS kivo::curl kivo::sodium kivo::brotlidec kivo::brotlienc kivo::zlib)
