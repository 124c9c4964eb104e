# Compile options shared by every target of both builds.
add_library(kivo_options INTERFACE)
target_compile_options(kivo_options INTERFACE -Wall -Wextra)
if(WIN32)
  # Wide-character Win32 API throughout; no min/max macros.
  target_compile_definitions(kivo_options INTERFACE UNICODE _UNICODE NOMINMAX WIN32_LEAN_AND_MEAN
                                                    _WIN32_WINNT=0x0A00)
  target_link_options(kivo_options INTERFACE -static)
else()
  find_package(Threads REQUIRED)
  target_link_libraries(kivo_options INTERFACE Threads::Threads)
endif()

# Windows programs: `kivo_windowed(target)` makes a GUI-subsystem program (no console window).
function(kivo_windowed target)
  if(WIN32)
    target_link_options(${target} PRIVATE -mwindows)
  endif()
endfunction()

# Every source folder lists its sources by glob so that facilities and concerns can be added as
# files without touching the build.
function(kivo_glob out)
  file(GLOB _files CONFIGURE_DEPENDS ${ARGN})
  set(${out} ${_files} PARENT_SCOPE)
endfunction()

# nlohmann::json is header-only and comes from the distribution. The cross build gets the headers
# through a folder of its own so that no host include folder leaks into it.
set(_nl "${CMAKE_BINARY_DIR}/_nlohmann")
file(MAKE_DIRECTORY "${_nl}")
if(NOT EXISTS "${_nl}/nlohmann")
  file(CREATE_LINK /usr/include/nlohmann "${_nl}/nlohmann" SYMBOLIC)
endif()
add_library(kivo_nlohmann INTERFACE)
target_include_directories(kivo_nlohmann SYSTEM INTERFACE "${_nl}")
