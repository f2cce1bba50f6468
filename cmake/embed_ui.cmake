# Builds the interface with Vite (into the build folder, never the source tree) and embeds every
# file of its output as a generated C++ byte array under its path ("/index.html", "/assets/…").

find_program(NPM_PROGRAM npm REQUIRED)
# Another build folder's embedded interface, taken instead of building it again when it was made
# from the same sources (the sanitizer build takes the default build's).
set(VANTOLO_UI_ASSETS_FROM "" CACHE FILEPATH "Another build's generated ui_assets.cpp to reuse")

function(vantolo_embed_ui target ui_dir)
  file(GLOB_RECURSE ui_sources CONFIGURE_DEPENDS
    ${ui_dir}/src/*
    ${ui_dir}/public/*)
  list(APPEND ui_sources
    ${ui_dir}/index.html ${ui_dir}/package.json ${ui_dir}/package-lock.json
    ${ui_dir}/vite.config.ts ${ui_dir}/tsconfig.json)
  list(FILTER ui_sources EXCLUDE REGEX "\\.test\\.tsx?$")
  set(dist ${CMAKE_CURRENT_BINARY_DIR}/ui-dist)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/generated/ui_assets.cpp)
  set(stamp ${CMAKE_CURRENT_BINARY_DIR}/generated/ui_assets.stamp)
  # The C++ file is a by-product that is rewritten only when its bytes change, so an interface
  # rebuild that produces the same files does not recompile and relink.
  add_custom_command(
    OUTPUT ${stamp}
    BYPRODUCTS ${out}
    COMMAND ${CMAKE_COMMAND} -DNPM=${NPM_PROGRAM} -DUI_DIR=${ui_dir} -DDIST=${dist} -DOUT=${out}
            -DSTAMP=${stamp} -DREUSE=${VANTOLO_UI_ASSETS_FROM} -P ${CMAKE_CURRENT_SOURCE_DIR}/cmake/gen_ui_assets.cmake
    DEPENDS ${ui_sources} ${CMAKE_CURRENT_SOURCE_DIR}/cmake/gen_ui_assets.cmake
    COMMENT "Building the interface and embedding its files"
    VERBATIM)
  add_library(${target} STATIC ${out} ${stamp})
  target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src)
endfunction()
