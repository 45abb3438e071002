# The layer check on small source trees: one case per row, each a file of a layer with one include,
# run through cmake/LayerCheck.cmake, which must pass or refuse naming the include.
#   cmake -DCHECK=<LayerCheck.cmake> -DWORK=<scratch folder> -P layer_check_test.cmake
cmake_minimum_required(VERSION 3.25)

# layer | what it sees | file under src/<layer>/ | its include | expected: ok, or a text of the refusal
set(_cases
  "http|core,model,service,http|handler/a.cc|service/member/member.h|ok"
  "http|core,model,service,http|handler/a.cc|repo/repos.h|handler/a.cc includes repo/repos.h"
  "http|core,model,service,http|handler/a.h|db/db.h|handler/a.h includes db/db.h"
  "http|core,model,service,http,db/columns.h|context.h|db/columns.h|ok"
  "http|core,model,service,http,db/columns.h|context.h|db/db.h|context.h includes db/db.h"
  "service|core,db,model,repo,service|x/x.cc|http/context.h|x/x.cc includes http/context.h"
  "repo|core,db,model,repo|a.cc|service/x.h|a.cc includes service/x.h"
)

set(_failed 0)
set(_n 0)
foreach(_case IN LISTS _cases)
  math(EXPR _n "${_n} + 1")
  string(REPLACE "|" ";" _f "${_case}")
  list(GET _f 0 _layer)
  list(GET _f 1 _sees)
  list(GET _f 2 _file)
  list(GET _f 3 _include)
  list(GET _f 4 _expect)
  set(_root ${WORK}/case${_n})
  file(REMOVE_RECURSE ${_root})
  file(WRITE ${_root}/src/${_layer}/${_file} "#include <string>\n#include \"${_include}\"\n")
  execute_process(
    COMMAND ${CMAKE_COMMAND} -DLAYER=${_layer} -DDIR=${_root}/src/${_layer} -DROOT=${_root} -DSEES=${_sees} -P ${CHECK}
    RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _err)
  string(REPLACE "\n" " " _err "${_err}")
  string(REGEX REPLACE "[ \t]+" " " _err "${_err}")
  if(_expect STREQUAL "ok")
    if(NOT _rc EQUAL 0)
      message(SEND_ERROR "case ${_n} (${_case}): refused: ${_err}")
      math(EXPR _failed "${_failed} + 1")
    endif()
  elseif(_rc EQUAL 0)
    message(SEND_ERROR "case ${_n} (${_case}): passed, expected a refusal")
    math(EXPR _failed "${_failed} + 1")
  else()
    string(FIND "${_err}" "${_expect}" _at)
    if(_at EQUAL -1)
      message(SEND_ERROR "case ${_n} (${_case}): refused for another reason: ${_err}")
      math(EXPR _failed "${_failed} + 1")
    endif()
  endif()
endforeach()
file(REMOVE_RECURSE ${WORK})
if(_failed)
  message(FATAL_ERROR "${_failed} of ${_n} layer check cases failed")
endif()
message(STATUS "${_n} layer check cases passed")
