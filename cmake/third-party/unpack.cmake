# cmake -DDSC=<file.dsc> -DDEST=<folder> -P unpack.cmake
# Unpacks a Debian source package with its Debian patches applied, replacing DEST.
file(REMOVE_RECURSE "${DEST}")
get_filename_component(_parent "${DEST}" DIRECTORY)
file(MAKE_DIRECTORY "${_parent}")
execute_process(COMMAND dpkg-source -x "${DSC}" "${DEST}"
                RESULT_VARIABLE _rc OUTPUT_QUIET ERROR_VARIABLE _err)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "dpkg-source -x ${DSC} failed: ${_err}")
endif()
