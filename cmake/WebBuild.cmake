# Script mode, run by the build with the Node.js that cmake/Node.cmake chose (NODE, NPM, NODE_BIN_DIR)
# first on PATH, so npm's scripts (tsc, vite) run on it too.
#   MODE=install  brings WEB_DIR/node_modules in line with the lock file and that Node.js, and touches
#                 STAMP; npm's debug logs go to LOGS_DIR. npm skips optional native packages whose engines reject the Node.js in use,
#                 so packages installed under another Node.js version are removed and installed anew.
#   MODE=build    builds the bundle into OUT_DIR, and beside each text file of 1 KiB or more a gzip copy
#                 ("<name>.gz", kept only when smaller) that the program sends to clients accepting
#                 gzip, so no request compresses the bundle again.
set(ENV{PATH} "${NODE_BIN_DIR}:$ENV{PATH}")
if(MODE STREQUAL "install")
  execute_process(COMMAND ${NODE} --version OUTPUT_VARIABLE version OUTPUT_STRIP_TRAILING_WHITESPACE
                  COMMAND_ERROR_IS_FATAL ANY)
  file(MD5 ${WEB_DIR}/package-lock.json lock)
  set(want "node ${version}\nlock ${lock}\n")
  # Two build folders of one checkout share web/node_modules.
  file(LOCK ${WEB_DIR}/node_modules.lock GUARD PROCESS TIMEOUT 1800)
  set(have "")
  if(EXISTS ${STAMP})
    file(READ ${STAMP} have)
  endif()
  if(NOT have STREQUAL want)
    # (The build makes node_modules itself, as the stamp's folder; only an earlier install counts.)
    if(EXISTS ${WEB_DIR}/node_modules/.package-lock.json)
      message(STATUS "Installing the front-end's packages anew for Node.js ${version} and the current lock file")
    endif()
    file(REMOVE_RECURSE ${WEB_DIR}/node_modules)
    # npm's debug log goes to LOGS_DIR: when npm fails, the cause is there (npm itself may say no more
    # than "Exit handler never called!"), so its end is shown.
    execute_process(COMMAND ${NPM} ci --no-audit --no-fund --logs-dir=${LOGS_DIR} WORKING_DIRECTORY ${WEB_DIR}
                    RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      file(GLOB logs ${LOGS_DIR}/*debug*.log)
      if(logs)
        # The names begin with the time they were written.
        list(SORT logs)
        list(GET logs -1 log)
        file(STRINGS ${log} lines)
        list(LENGTH lines n)
        math(EXPR first "${n} - 40")
        if(first LESS 0)
          set(first 0)
        endif()
        list(SUBLIST lines ${first} -1 lines)
        list(JOIN lines "\n" tail)
        # NOTICE prints the lines as they are; an error message would be reflowed.
        message(NOTICE "The end of npm's debug log (${log}):\n${tail}")
      endif()
      message(FATAL_ERROR "npm ci failed in ${WEB_DIR} (Node.js ${version})")
    endif()
    file(WRITE ${STAMP} "${want}")
  else()
    file(TOUCH ${STAMP})
  endif()
elseif(MODE STREQUAL "build")
  execute_process(COMMAND ${NPM} run build --silent -- --outDir ${OUT_DIR} --emptyOutDir
                  WORKING_DIRECTORY ${WEB_DIR} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "The front-end's build failed")
  endif()
  include(${CMAKE_CURRENT_LIST_DIR}/GzipAssets.cmake)
else()
  message(FATAL_ERROR "WebBuild.cmake: unknown MODE '${MODE}'")
endif()
