# Holds one layer's sources to the layers it may see: every `#include "<folder>/..."` of a .cc or .h
# file under DIR must name a folder (or a single header) of SEES. Run as a script:
#   cmake -DLAYER=http -DDIR=<folder> -DSEES=core,model,service,http,db/columns.h
#         [-DROOT=<source folder>] [-DSTAMP=<file written on success>] -P LayerCheck.cmake
cmake_minimum_required(VERSION 3.25)

foreach(_var LAYER DIR SEES)
  if(NOT DEFINED ${_var})
    message(FATAL_ERROR "LayerCheck: ${_var} is not set")
  endif()
endforeach()
if(NOT DEFINED ROOT)
  set(ROOT ${DIR})
endif()
string(REPLACE "," ";" _sees "${SEES}")

file(GLOB_RECURSE _files RELATIVE ${ROOT} ${DIR}/*.cc ${DIR}/*.h)
list(SORT _files)
set(_refused)
foreach(_file IN LISTS _files)
  file(STRINGS ${ROOT}/${_file} _includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"[a-z_]+/[^\"]+\"")
  foreach(_inc IN LISTS _includes)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*$" "\\1" _header "${_inc}")
    string(REGEX REPLACE "/.*$" "" _folder "${_header}")
    if(_folder IN_LIST _sees OR _header IN_LIST _sees)
      continue()
    endif()
    list(APPEND _refused "  ${_file} includes ${_header}")
  endforeach()
endforeach()

if(_refused)
  list(JOIN _refused "\n" _text)
  string(REPLACE "," ", " _allowed "${SEES}")
  message(FATAL_ERROR "Layer check: the ${LAYER} layer may include only ${_allowed}:\n${_text}")
endif()
if(DEFINED STAMP)
  file(TOUCH ${STAMP})
endif()
