# norla_find_node(): finds the Node.js and npm that build and test the front-end, by the same rule as
# scripts/node-env.sh: the project-local copy in .tools/node first (the scripts install it there when
# the system's Node.js is too old), then the one on PATH. Sets in the caller's scope:
#   NORLA_NODE, NORLA_NPM      the programs (NORLA_NODE is the resolved file, so the build can depend on it)
#   NORLA_NODE_BIN_DIR         put first on PATH for everything that runs under npm
#   NORLA_NODE_VERSION         e.g. v22.24.0
#   NORLA_NODE_PROBLEM         empty when usable, otherwise why not
function(norla_find_node)
  set(local ${CMAKE_SOURCE_DIR}/.tools/node/bin)
  if(EXISTS ${local}/node AND EXISTS ${local}/npm)
    set(node ${local}/node)
    set(npm ${local}/npm)
  else()
    find_program(node node NO_CACHE)
    find_program(npm npm NO_CACHE)
  endif()
  set(version "")
  set(problem "")
  if(NOT node OR NOT npm)
    set(problem "Node.js and npm were not found")
  else()
    file(REAL_PATH ${node} node)
    execute_process(COMMAND ${node} --version OUTPUT_VARIABLE version OUTPUT_STRIP_TRAILING_WHITESPACE
                    RESULT_VARIABLE rc ERROR_QUIET)
    # The locked build tools accept ^20.19 || ^22.13 || >=23.5 (the strictest of their engine ranges).
    if(NOT rc EQUAL 0 OR NOT version MATCHES "^v([0-9]+)\\.([0-9]+)\\.")
      set(problem "${node} --version failed")
    else()
      set(maj ${CMAKE_MATCH_1})
      set(min ${CMAKE_MATCH_2})
      if(NOT ((maj EQUAL 20 AND min GREATER_EQUAL 19) OR (maj EQUAL 22 AND min GREATER_EQUAL 13)
              OR (maj EQUAL 23 AND min GREATER_EQUAL 5) OR maj GREATER_EQUAL 24))
        set(problem "Node.js ${version} (${node}) is too old for the front-end's build tools, which need 20.19, 22.13 or newer")
      endif()
    endif()
  endif()
  get_filename_component(bin_dir ${node} DIRECTORY)
  set(NORLA_NODE ${node} PARENT_SCOPE)
  set(NORLA_NPM ${npm} PARENT_SCOPE)
  set(NORLA_NODE_BIN_DIR ${bin_dir} PARENT_SCOPE)
  set(NORLA_NODE_VERSION ${version} PARENT_SCOPE)
  set(NORLA_NODE_PROBLEM ${problem} PARENT_SCOPE)
endfunction()
