# Third-party libraries, as imported targets that any target of either build links:
#   kivo::curl (libcurl with its TLS library), kivo::sodium, kivo::brotlidec, kivo::brotlienc,
#   kivo::zlib.
# Linux: Debian's -dev packages. Windows: Debian's MinGW zlib, and the others cross-built from
# Debian's source packages by cmake/third-party/, once per source version and recipe: into the
# cache folder KIVO_THIRD_PARTY_CACHE (shared by every clone on the machine; empty: this build
# folder), at configure time.
if(WIN32)
  # The machine's cache, as scripts/dev finds it: KIVO_CACHE_DIR, else $XDG_CACHE_HOME/kivo, else
  # ~/.cache/kivo. So a plain `cmake --preset windows` finds what `scripts/dev setup` fetched and
  # what another clone built.
  if(NOT "$ENV{KIVO_CACHE_DIR}" STREQUAL "")
    set(_tp_machine "$ENV{KIVO_CACHE_DIR}")
  elseif(NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
    set(_tp_machine "$ENV{XDG_CACHE_HOME}/kivo")
  elseif(NOT "$ENV{HOME}" STREQUAL "")
    set(_tp_machine "$ENV{HOME}/.cache/kivo")
  else()
    message(FATAL_ERROR "No cache folder: set KIVO_CACHE_DIR (or HOME)")
  endif()
  set(KIVO_DEBIAN_SOURCES "${_tp_machine}/debian-sources" CACHE PATH
      "Folder of the Debian source packages that scripts/dev setup fetches")
  set(KIVO_THIRD_PARTY_CACHE "${_tp_machine}/third-party" CACHE PATH
      "Folder that keeps built third-party libraries; empty: this build folder")
  if(DEFINED ENV{KIVO_JOBS})
    set(_tp_jobs "$ENV{KIVO_JOBS}")
  else()
    cmake_host_system_information(RESULT _tp_jobs QUERY NUMBER_OF_LOGICAL_CORES)
  endif()
  if(KIVO_THIRD_PARTY_CACHE)
    # One entry per source versions, build recipe and compiler: anything else builds afresh.
    file(GLOB _tp_dscs "${KIVO_DEBIAN_SOURCES}/*.dsc")
    list(SORT _tp_dscs)
    set(_tp_key "${CMAKE_CXX_COMPILER_VERSION};${CMAKE_C_COMPILER_VERSION}")
    foreach(_dsc ${_tp_dscs})
      get_filename_component(_name "${_dsc}" NAME)
      string(APPEND _tp_key ";${_name}")
    endforeach()
    file(GLOB _tp_recipe "${CMAKE_CURRENT_LIST_DIR}/third-party/*")
    list(SORT _tp_recipe)
    foreach(_f ${_tp_recipe})
      if(NOT IS_DIRECTORY "${_f}")
        file(SHA256 "${_f}" _h)
        string(APPEND _tp_key ";${_h}")
      endif()
    endforeach()
    string(SHA256 _tp_key "${_tp_key}")
    string(SUBSTRING "${_tp_key}" 0 16 _tp_key)
    set(_tp "${KIVO_THIRD_PARTY_CACHE}/${_tp_key}")
  else()
    set(_tp "${CMAKE_BINARY_DIR}/_third_party")
  endif()
  set(_tp_prefix "${_tp}/prefix")
  set(_tp_done "${_tp_prefix}/.complete")
  if(NOT EXISTS "${_tp_done}")
    # Builds of several checkouts may meet here; one builds, the others wait for it.
    file(MAKE_DIRECTORY "${_tp}")
    file(LOCK "${_tp}/.lock" GUARD FILE TIMEOUT 3600 RESULT_VARIABLE _lock)
    if(NOT _lock STREQUAL "0")
      message(FATAL_ERROR "Cannot lock ${_tp}: ${_lock}")
    endif()
  endif()
  if(NOT EXISTS "${_tp_done}")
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
    message(STATUS "Third-party libraries: building them in ${_tp} (-j ${_tp_jobs})")
    execute_process(COMMAND "${CMAKE_COMMAND}" --build "${_tp}/build" -j ${_tp_jobs}
                    RESULT_VARIABLE _rc)
    if(NOT _rc EQUAL 0)
      message(FATAL_ERROR "Building the third-party libraries failed; see the logs in ${_tp}/build/work")
    endif()
    file(WRITE "${_tp_done}" "")
    file(LOCK "${_tp}/.lock" RELEASE)
  else()
    message(STATUS "Third-party libraries: built in ${_tp}")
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
