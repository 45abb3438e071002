# Script mode (included by WebBuild.cmake, or run alone with -DOUT_DIR=...): writes beside each text
# file of 1 KiB or more under OUT_DIR its gzip form "<name>.gz", kept only when smaller. The program
# sends these to clients that accept gzip, so no request compresses the bundle again.
find_program(GZIP gzip)
if(NOT GZIP)
  message(WARNING "gzip not found: the front-end is embedded uncompressed only")
else()
  file(GLOB_RECURSE texts LIST_DIRECTORIES false ${OUT_DIR}/*.js ${OUT_DIR}/*.mjs ${OUT_DIR}/*.css
       ${OUT_DIR}/*.html ${OUT_DIR}/*.svg ${OUT_DIR}/*.json ${OUT_DIR}/*.txt ${OUT_DIR}/*.xml)
  foreach(f IN LISTS texts)
    file(SIZE ${f} plain)
    if(plain LESS 1024)
      continue()
    endif()
    # -n: no name or time stamp inside, so the same bundle gives the same bytes.
    execute_process(COMMAND ${GZIP} -9 -n -k -f ${f} RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "gzip failed on ${f}")
    endif()
    file(SIZE ${f}.gz packed)
    if(NOT packed LESS plain)
      file(REMOVE ${f}.gz)
    endif()
  endforeach()
endif()
