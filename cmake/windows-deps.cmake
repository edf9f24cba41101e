# What the Windows build takes from the build machine rather than from the MinGW tree.

# nlohmann-json is header-only, so the build machine's copy serves Windows too. Only its own
# folder reaches the include path (through a link), never the build machine's /usr/include.
find_path(QUILLORA_NLOHMANN_JSON_INCLUDE nlohmann/json.hpp
  PATHS /usr/include NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
if(NOT QUILLORA_NLOHMANN_JSON_INCLUDE)
  message(FATAL_ERROR "nlohmann/json.hpp not found (Debian package nlohmann-json3-dev)")
endif()
set(QUILLORA_HOST_HEADERS ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${QUILLORA_HOST_HEADERS})
file(CREATE_LINK ${QUILLORA_NLOHMANN_JSON_INCLUDE}/nlohmann ${QUILLORA_HOST_HEADERS}/nlohmann
  SYMBOLIC)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED GLOBAL)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${QUILLORA_HOST_HEADERS})

# A folder of the build machine as the Windows programs see it under Wine (drive Z: is "/").
function(quillora_wine_path out path)
  set(${out} "Z:${path}" PARENT_SCOPE)
endfunction()
