# norla_embed(<target> <dir> <glob> <qualified function name> [DEPENDS files...])
# Builds a static library holding every file of <dir> matching <glob> (recursively), reachable through
# `const std::vector<norla::core::EmbeddedFile>& <function>()`. The bytes are pulled in with .incbin, so
# large front-end bundles cost no compile time; the generated source lists each file's MD5 so a changed
# file recompiles it. The source is regenerated only when an input changes, so an unchanged tree builds
# nothing: a folder of the checkout is globbed here (a new file reconfigures), a folder the build
# writes must be covered by DEPENDS (the step that writes it).
function(norla_embed target dir glob func)
  cmake_parse_arguments(E "" "" "DEPENDS" ${ARGN})
  set(out ${CMAKE_BINARY_DIR}/generated/embed_${target}.cc)
  set(files "")
  string(FIND "${dir}/" "${CMAKE_BINARY_DIR}/" in_build)
  if(NOT in_build EQUAL 0)
    file(GLOB_RECURSE files CONFIGURE_DEPENDS ${dir}/${glob})
  endif()
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DDIR=${dir} -DGLOB=${glob} -DFUNC=${func} -DOUT=${out}
            -P ${CMAKE_SOURCE_DIR}/cmake/EmbedGen.cmake
    DEPENDS ${CMAKE_SOURCE_DIR}/cmake/EmbedGen.cmake ${files} ${E_DEPENDS}
    COMMENT "Embedding ${dir}"
    VERBATIM)
  add_library(${target} STATIC ${out})
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR}/src)
endfunction()
