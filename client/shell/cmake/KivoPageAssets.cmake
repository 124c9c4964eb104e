# kivo_page_assets(<target> DIR <folder> FILES <path>... [AFTER <target that makes the files>])
# An object library that defines kivo::shell::built_page_assets(): the files (paths relative to
# the folder, keyed "/<path>") compressed with Brotli at build time. The first script among them is
# the page's script, whose SHA-256 digest the table carries.
find_program(KIVO_BROTLI brotli REQUIRED)
set(_kivo_page_assets_script "${CMAKE_CURRENT_LIST_DIR}/GeneratePageAssets.cmake")

function(kivo_page_assets target)
  cmake_parse_arguments(A "" "DIR;AFTER" "FILES" ${ARGN})
  set(_gen "${CMAKE_CURRENT_BINARY_DIR}/${target}")
  set(_compressed)
  set(_sources)
  foreach(_f ${A_FILES})
    set(_in "${A_DIR}/${_f}")
    set(_out "${_gen}/${_f}.br")
    get_filename_component(_out_dir "${_out}" DIRECTORY)
    add_custom_command(OUTPUT "${_out}"
      COMMAND "${CMAKE_COMMAND}" -E make_directory "${_out_dir}"
      COMMAND "${KIVO_BROTLI}" -q 11 -f -o "${_out}" "${_in}"
      DEPENDS "${_in}" VERBATIM)
    list(APPEND _compressed "${_out}")
    list(APPEND _sources "${_in}")
  endforeach()
  string(REPLACE ";" "|" _files_arg "${A_FILES}")
  add_custom_command(OUTPUT "${_gen}/page_assets.cpp"
    COMMAND "${CMAKE_COMMAND}" "-DDIR=${A_DIR}" "-DGEN=${_gen}" "-DFILES=${_files_arg}"
            "-DOUT=${_gen}/page_assets.cpp" -P "${_kivo_page_assets_script}"
    DEPENDS ${_compressed} ${_sources} "${_kivo_page_assets_script}" VERBATIM)
  add_library(${target} OBJECT "${_gen}/page_assets.cpp")
  target_link_libraries(${target} PRIVATE kivo_shell)
  if(A_AFTER)
    # The compression steps of this folder wait for the target that writes the files.
    add_custom_target(${target}_inputs DEPENDS ${_compressed})
    add_dependencies(${target}_inputs ${A_AFTER})
    add_dependencies(${target} ${target}_inputs)
  endif()
endfunction()
