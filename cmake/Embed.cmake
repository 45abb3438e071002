# norla_embed(<target> <dir> <glob> <qualified function name> [DEPENDS files...])
# Builds a static library holding every file of <dir> matching <glob> (recursively), reachable through
# `const std::vector<norla::core::EmbeddedFile>& <function>()`. The bytes are pulled in with .incbin, so
# large front-end bundles cost no compile time; the generated source lists each file's MD5 so a changed
# file recompiles it.
function(norla_embed target dir glob func)
  cmake_parse_arguments(E "" "" "DEPENDS" ${ARGN})
  set(out ${CMAKE_BINARY_DIR}/generated/embed_${target}.cc)
  add_custom_command(
    OUTPUT ${out} ${out}.always
    COMMAND ${CMAKE_COMMAND} -DDIR=${dir} -DGLOB=${glob} -DFUNC=${func} -DOUT=${out}
            -P ${CMAKE_SOURCE_DIR}/cmake/EmbedGen.cmake
    DEPENDS ${CMAKE_SOURCE_DIR}/cmake/EmbedGen.cmake ${E_DEPENDS}
    COMMENT "Embedding ${dir}"
    VERBATIM)
  add_library(${target} STATIC ${out})
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR}/src)
endfunction()
