# Embeds files into the binary as generated C++ byte arrays.

# The schema steps: every NN_*.sql of a folder, in name order, as one table of texts.
function(vantolo_embed_migrations target dir)
  file(GLOB steps CONFIGURE_DEPENDS ${dir}/*.sql)
  list(SORT steps)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/generated/migrations_data.cpp)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DOUT=${out} -DDIR=${dir} -P ${CMAKE_CURRENT_SOURCE_DIR}/cmake/gen_migrations.cmake
    DEPENDS ${steps} ${CMAKE_CURRENT_SOURCE_DIR}/cmake/gen_migrations.cmake
    COMMENT "Embedding the schema steps")
  add_library(${target} STATIC ${out})
  target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src)
endfunction()
