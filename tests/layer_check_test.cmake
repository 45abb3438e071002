# The layer check on small source trees: one case per row, each a file of a layer with one include,
# run through cmake/LayerCheck.cmake, which must pass or refuse naming the include. Every tree has the
# folders of the real layers under src/ (each with a header), so an angle include of a layer folder
# reaches a folder that is there, as it would in the project.
#   cmake -DCHECK=<LayerCheck.cmake> -DWORK=<scratch folder> -P layer_check_test.cmake
cmake_minimum_required(VERSION 3.25)

set(_http "core,model,service,telemetry,http,db/columns.h")
# layer | what it sees | file under src/<layer>/ | its include, as written | expected: ok, or a text of the
# refusal | another file under src/ the case needs (optional)
set(_cases
  # The quoted form from the source folder: the layers seen pass, the others are refused.
  "http|${_http}|handler/a.cc|\"service/member/member.h\"|ok"
  "http|${_http}|handler/a.cc|\"repo/repos.h\"|handler/a.cc includes repo/repos.h"
  "http|${_http}|handler/a.h|\"db/db.h\"|handler/a.h includes db/db.h"
  "http|${_http}|context.h|\"db/columns.h\"|ok"
  "service|core,db,model,repo,service|x/x.cc|\"http/context.h\"|x/x.cc includes http/context.h"
  "repo|core,db,model,repo|a.cc|\"service/x.h\"|a.cc includes service/x.h"
  # The angle form names the same files.
  "http|${_http}|handler/a.cc|<repo/repos.h>|handler/a.cc includes repo/repos.h as <repo/repos.h>"
  "http|${_http}|handler/a.cc|<http/../repo/repos.h>|includes repo/repos.h as <http/../repo/repos.h>"
  "service|core,db,model,repo,service|x/x.cc|<http/context.h>|x/x.cc includes http/context.h as <http/context.h>"
  "http|${_http}|handler/a.cc|<service/member/member.h>|ok"
  "http|${_http}|context.h|<db/columns.h>|ok"
  # Relative includes are resolved from the including file's folder.
  "http|${_http}|handler/a.cc|\"../../repo/repos.h\"|handler/a.cc includes repo/repos.h as \"../../repo/repos.h\""
  "http|${_http}|a.cc|\"../db/db.h\"|a.cc includes db/db.h as \"../db/db.h\""
  "http|${_http}|handler/a.cc|\"./../../repo/store/x.h\"|includes repo/store/x.h as"
  "http|${_http}|handler/a.cc|\"../../service/x.h\"|ok"
  "http|${_http}|handler/a.cc|\"../context.h\"|ok"
  "http|${_http}|context.h|\"../db/columns.h\"|ok"
  "http|${_http}|handler/a.cc|\"../../../tests/support/x.h\"|includes \"../../../tests/support/x.h\", outside src/"
  # A quoted name found beside the file is that file, whatever its first folder is called.
  "http|${_http}|handler/a.cc|\"repo/x.h\"|ok|http/handler/repo/x.h"
  "http|${_http}|handler/a.cc|\"helper.h\"|ok|http/handler/helper.h"
  # System and library headers are not the layers' business, in either form.
  "http|${_http}|handler/a.cc|<vector>|ok"
  "http|${_http}|handler/a.cc|<nlohmann/json.hpp>|ok"
  "http|${_http}|handler/a.cc|\"httplib.h\"|ok"
  "http|${_http}|handler/a.cc|<sys/stat.h>|ok"
)
set(_folders core db model repo service telemetry http desktop main)

# A tree under `root` with every layer folder, the file `file` of `layer` holding `include`.
function(write_tree root layer file include)
  foreach(_f IN LISTS _folders)
    file(WRITE ${root}/src/${_f}/${_f}.h "#pragma once\n")
  endforeach()
  file(WRITE ${root}/src/${layer}/${file} "#include <string>\n#include ${include}\n")
endfunction()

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
  write_tree(${_root} ${_layer} ${_file} "${_include}")
  list(LENGTH _f _columns)
  if(_columns GREATER 5)
    list(GET _f 5 _also)
    file(WRITE ${_root}/src/${_also} "#pragma once\n")
  endif()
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

# Several layers in one run (as the build runs them): the faults of each are all reported.
math(EXPR _n "${_n} + 1")
set(_root ${WORK}/several)
write_tree(${_root} http handler/a.cc "<repo/repos.h>")
file(WRITE ${_root}/src/repo/a.cc "#include \"../service/x.h\"\n")
file(WRITE ${_root}/src/core/a.cc "#include \"core/core.h\"\n")
execute_process(
  COMMAND ${CMAKE_COMMAND} "-DLAYER=core|repo|http" "-DDIR=${_root}/src/core|${_root}/src/repo|${_root}/src/http"
          -DROOT=${_root} "-DSEES=core|core,db,model,repo|${_http}" -P ${CHECK}
  RESULT_VARIABLE _rc ERROR_VARIABLE _err)
string(REGEX REPLACE "[ \t\n]+" " " _err "${_err}")
string(FIND "${_err}" "src/http/handler/a.cc includes repo/repos.h" _at_http)
string(FIND "${_err}" "src/repo/a.cc includes service/x.h" _at_repo)
string(FIND "${_err}" "core layer" _at_core)
if(_rc EQUAL 0 OR _at_http EQUAL -1 OR _at_repo EQUAL -1 OR NOT _at_core EQUAL -1)
  message(SEND_ERROR "case ${_n} (three layers in one run): ${_err}")
  math(EXPR _failed "${_failed} + 1")
endif()

file(REMOVE_RECURSE ${WORK})
if(_failed)
  message(FATAL_ERROR "${_failed} of ${_n} layer check cases failed")
endif()
message(STATUS "${_n} layer check cases passed")
