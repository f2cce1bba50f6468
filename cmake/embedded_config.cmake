# The embedded configuration: a JSON text made at configure time and compiled into each program
# (not into a library), so a second program can carry another update key, and the version the
# program runs (VANTOLO_PRODUCT_VERSION unless a further argument names another), so a program at
# another version compiles this one file and links. A program without this source does not link
# once it uses either. POST_OFFICE_OVERRIDE (test programs only) lets the program take the maker's
# address from the environment's VANTOLO_POST_OFFICE.
function(vantolo_embedded_config target pubkey)
  set(version "${VANTOLO_PRODUCT_VERSION}")
  set(override false)
  foreach(arg IN LISTS ARGN)
    if(arg STREQUAL "POST_OFFICE_OVERRIDE")
      set(override true)
    else()
      set(version "${arg}")
    endif()
  endforeach()
  set(json "{}")
  string(JSON json SET "${json}" post_office_override ${override})
  string(JSON json SET "${json}" plugins "{}")
  string(JSON json SET "${json}" plugins updater "{}")
  # string(JSON) takes a JSON value: quote the key as a JSON string (base64 needs no escapes).
  string(JSON json SET "${json}" plugins updater pubkey "\"${pubkey}\"")
  set(out ${CMAKE_BINARY_DIR}/generated/config_${target}.cpp)
  file(CONFIGURE OUTPUT ${out} @ONLY CONTENT
    "// Made by CMake from the build's settings.\n#include <string_view>\nnamespace vantolo::core {\nstd::string_view embedded_config_text() {\n  return R\"vantolo_json(@json@)vantolo_json\";\n}\nstd::string_view product_version() { return \"@version@\"; }\n}  // namespace vantolo::core\n")
  target_sources(${target} PRIVATE ${out})
  target_link_libraries(${target} PRIVATE vantolo_config)
endfunction()
