# Turns every file under ROOT into an entry of a generated C++ table.
#
#   cmake -DROOT=<folder> -DOUTPUT=<file.cpp> -DNAMESPACE=<ns> -DFUNCTION=<name> -P EmbedFiles.cmake
#
# The generated file defines `std::span<const EmbeddedFile> <NAMESPACE>::<FUNCTION>()`, the
# files sorted by their path relative to ROOT ("/"-separated), with their exact bytes. The
# declaration of EmbeddedFile comes from the header named by HEADER.

foreach(var ROOT OUTPUT NAMESPACE FUNCTION HEADER)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "EmbedFiles.cmake: ${var} is not set")
  endif()
endforeach()

file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${ROOT}" "${ROOT}/*")
list(SORT files)
if(NOT files)
  message(FATAL_ERROR "EmbedFiles.cmake: no files under ${ROOT}")
endif()

set(body "// Generated from the files of the embedded tree; do not edit.\n")
string(APPEND body "#include \"${HEADER}\"\n\nnamespace ${NAMESPACE} {\nnamespace {\n\n")
set(entries "")
set(index 0)
foreach(rel IN LISTS files)
  file(READ "${ROOT}/${rel}" hex HEX)
  string(LENGTH "${hex}" hex_len)
  math(EXPR size "${hex_len} / 2")
  # 16 bytes per line, each as a \xNN escape (the next character is always a backslash or a
  # quote, so no escape runs into a following hex digit).
  string(REPEAT "[0-9a-f]" 32 line_pattern)
  string(REGEX REPLACE "(${line_pattern})" "\\1|" lines "${hex}")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" escaped "${lines}")
  string(REPLACE "|" "\"\n    \"" escaped "${escaped}")
  string(APPEND body "// ${rel}\nconstexpr char kFile${index}[] =\n    \"${escaped}\";\n\n")
  string(APPEND entries "    {\"${rel}\", std::string_view(kFile${index}, ${size})},\n")
  math(EXPR index "${index} + 1")
endforeach()

string(APPEND body "const EmbeddedFile kFiles[] = {\n${entries}};\n\n}  // namespace\n\n")
string(APPEND body "std::span<const EmbeddedFile> ${FUNCTION}() { return kFiles; }\n\n")
string(APPEND body "}  // namespace ${NAMESPACE}\n")

file(WRITE "${OUTPUT}" "${body}")
