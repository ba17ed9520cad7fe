# Runs the front end's production build into OUT_DIR (cmake -P, from
# src/generated.cmake). The front end's "build" script takes the output folder
# as `npm run build -- --outDir <dir>`.
if(NOT EXISTS "${FRONTEND_DIR}/node_modules")
    execute_process(COMMAND "${NPM}" ci --no-audit --no-fund --loglevel=error
                    WORKING_DIRECTORY "${FRONTEND_DIR}" RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "npm ci failed in ${FRONTEND_DIR}")
    endif()
endif()
file(REMOVE_RECURSE "${OUT_DIR}")
execute_process(COMMAND "${NPM}" run build --silent -- --outDir "${OUT_DIR}" --emptyOutDir
                WORKING_DIRECTORY "${FRONTEND_DIR}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT EXISTS "${OUT_DIR}/index.html")
    message(FATAL_ERROR "the front end's build did not produce ${OUT_DIR}/index.html")
endif()
file(TOUCH "${STAMP}")
