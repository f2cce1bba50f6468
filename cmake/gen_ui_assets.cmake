# Runs the interface build and writes a C++ file holding each output file's path and bytes.
# Inputs: NPM, UI_DIR, DIST (Vite's output folder), OUT (the C++ file to write), STAMP, and
# optionally REUSE: another build folder's generated file, taken as it is when it was made from
# the same interface sources (its first line names their digest).
cmake_minimum_required(VERSION 3.25)

# The digest of what the interface is built from: the same files the build depends on.
file(GLOB_RECURSE sources LIST_DIRECTORIES false RELATIVE ${UI_DIR} ${UI_DIR}/src/* ${UI_DIR}/public/*)
list(APPEND sources index.html package.json package-lock.json vite.config.ts tsconfig.json)
list(FILTER sources EXCLUDE REGEX "\\.test\\.tsx?$")
list(SORT sources)
set(listing "")
foreach(rel IN LISTS sources)
  if(EXISTS ${UI_DIR}/${rel})
    file(SHA256 ${UI_DIR}/${rel} h)
    string(APPEND listing "${rel} ${h}\n")
  endif()
endforeach()
string(SHA256 digest "${listing}")
set(first_line "// Generated from the interface build; do not edit. Sources ${digest}\n")

if(REUSE AND EXISTS ${REUSE})
  # Read as bytes: file(STRINGS) hands the line back as a list, with its ';' escaped, and it never
  # matched, so the sanitizer build ran the interface build again.
  string(LENGTH "${first_line}" first_length)
  file(READ ${REUSE} reuse_first LIMIT ${first_length})
  if(reuse_first STREQUAL first_line)
    file(COPY_FILE ${REUSE} ${OUT} ONLY_IF_DIFFERENT)
    file(TOUCH ${STAMP})
    return()
  endif()
endif()

# A fresh checkout has no node_modules yet; the lock file pins what `npm ci` installs.
if(NOT EXISTS ${UI_DIR}/node_modules/.package-lock.json)
  execute_process(COMMAND ${NPM} ci --no-audit --no-fund
    WORKING_DIRECTORY ${UI_DIR} COMMAND_ERROR_IS_FATAL ANY)
endif()
execute_process(COMMAND ${NPM} run build -- --outDir ${DIST} --emptyOutDir --logLevel warn
  WORKING_DIRECTORY ${UI_DIR} COMMAND_ERROR_IS_FATAL ANY)

file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE ${DIST} ${DIST}/*)
list(SORT files)
if(NOT "index.html" IN_LIST files)
  message(FATAL_ERROR "the interface build made no index.html")
endif()

set(body "${first_line}#include \"shell/embedded_files.hpp\"\n\nnamespace vantolo::shell::detail {\nnamespace {\n")
set(table "")
set(i 0)
foreach(rel IN LISTS files)
  file(READ ${DIST}/${rel} hex HEX)
  string(LENGTH "${hex}" n)
  math(EXPR len "${n} / 2")
  # 32 bytes a line keeps the generated file readable in a diff viewer and cheap to parse.
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," arr "${hex}")
  string(REGEX REPLACE "((0x..,){32})" "\\1\n" arr "${arr}")
  string(APPEND body "// /${rel}\nconst unsigned char file_${i}[] = {\n${arr}0};\n")
  string(APPEND table "      {\"/${rel}\", {reinterpret_cast<const char*>(file_${i}), ${len}}},\n")
  math(EXPR i "${i} + 1")
endforeach()
string(APPEND body "}  // namespace\n\nstd::span<const EmbeddedFile> embedded_files() {\n  static const EmbeddedFile table[] = {\n${table}  };\n  return table;\n}\n\n}  // namespace vantolo::shell::detail\n")

# Leave the file untouched when nothing changed, so the library is not rebuilt.
set(old "")
if(EXISTS ${OUT})
  file(READ ${OUT} old)
endif()
if(NOT old STREQUAL body)
  file(WRITE ${OUT} "${body}")
endif()
file(TOUCH ${STAMP})
