# cmake -DFRONTEND=<frontend dir> -DOUT=<output dir> -DSTAMP=<file> -P BuildPage.cmake
# Builds the production page into OUT; installs the front end's packages first when they are missing.
find_program(NPM npm REQUIRED)
if(NOT EXISTS ${FRONTEND}/node_modules/.bin/vite)
  execute_process(COMMAND ${NPM} ci --no-audit --no-fund --loglevel=error
                  WORKING_DIRECTORY ${FRONTEND} RESULT_VARIABLE rc)
  if(rc)
    message(FATAL_ERROR "npm ci in ${FRONTEND} failed")
  endif()
endif()
execute_process(COMMAND ${FRONTEND}/node_modules/.bin/vite build --logLevel warn --outDir ${OUT} --emptyOutDir
                WORKING_DIRECTORY ${FRONTEND} RESULT_VARIABLE rc)
if(rc)
  message(FATAL_ERROR "building the page failed")
endif()
file(TOUCH ${STAMP})
