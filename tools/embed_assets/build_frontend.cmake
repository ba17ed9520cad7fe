# Runs the front end's production build into OUT_DIR (cmake -P, from
# src/window/generated.cmake): the type check and the bundler of the "build" script, against
# the command contract CONTRACT that this build tree's contract tool wrote (src/program/contract.cmake),
# which the page reads as "@contract/commands".
#
# A build is kept in CACHE_DIR under a hash of everything it reads (the sources, the
# configuration and locked package list, the contract, node's version, PORTAL_URL and this script), so
# that the sanitizer and release configurations, and a later clone of the same page, run
# the type check and the bundler once. An empty CACHE_DIR keeps nothing.
file(GLOB_RECURSE inputs LIST_DIRECTORIES false "${FRONTEND_DIR}/src/*" "${FRONTEND_DIR}/public/*")
file(GLOB config LIST_DIRECTORIES false "${FRONTEND_DIR}/*.json" "${FRONTEND_DIR}/*.html" "${FRONTEND_DIR}/*.ts"
     "${FRONTEND_DIR}/*.js" "${FRONTEND_DIR}/*.mjs")
list(APPEND inputs ${config} "${CMAKE_CURRENT_LIST_FILE}")
list(SORT inputs)
execute_process(COMMAND "${NODE}" --version OUTPUT_VARIABLE node_version OUTPUT_STRIP_TRAILING_WHITESPACE)
set(manifest "node ${node_version}\nPORTAL_URL=$ENV{PORTAL_URL}\n")
foreach(input IN LISTS inputs)
    file(SHA256 "${input}" digest)
    file(RELATIVE_PATH rel "${FRONTEND_DIR}" "${input}")
    string(APPEND manifest "${rel} ${digest}\n")
endforeach()
file(SHA256 "${CONTRACT}" contract_digest)
string(APPEND manifest "contract ${contract_digest}\n")
string(SHA256 key "${manifest}")
set(cached "")
if(CACHE_DIR)
    set(cached "${CACHE_DIR}/${key}")
endif()

file(REMOVE_RECURSE "${OUT_DIR}")
if(cached AND EXISTS "${cached}/index.html")
    file(COPY "${cached}/" DESTINATION "${OUT_DIR}")
    file(TOUCH "${cached}")
    message(STATUS "front end: the build of these sources from ${cached}")
    file(TOUCH "${STAMP}")
    return()
endif()

if(NOT EXISTS "${FRONTEND_DIR}/node_modules")
    execute_process(COMMAND "${NPM}" ci --no-audit --no-fund --loglevel=error
                    WORKING_DIRECTORY "${FRONTEND_DIR}" RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "npm ci failed in ${FRONTEND_DIR}")
    endif()
endif()
# The type check reads the contract through a configuration beside it that extends the page's
# own, whose "@contract/commands" names the default build's tree.
get_filename_component(contract_dir "${CONTRACT}" DIRECTORY)
set(check_config "${contract_dir}/tsconfig.json")
file(WRITE "${check_config}" "{
  \"extends\": \"${FRONTEND_DIR}/tsconfig.json\",
  \"compilerOptions\": {
    \"typeRoots\": [\"${FRONTEND_DIR}/node_modules/@types\", \"${FRONTEND_DIR}/node_modules\"],
    \"paths\": { \"@contract/commands\": [\"${CONTRACT}\"] }
  }
}
")
execute_process(COMMAND "${NODE}" "${FRONTEND_DIR}/node_modules/typescript/bin/tsc" --noEmit -p "${check_config}"
                WORKING_DIRECTORY "${FRONTEND_DIR}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "the front end's type check failed")
endif()
execute_process(COMMAND "${CMAKE_COMMAND}" -E env "VELDANA_CONTRACT=${CONTRACT}"
                        "${NODE}" "${FRONTEND_DIR}/node_modules/vite/bin/vite.js" build --outDir "${OUT_DIR}" --emptyOutDir
                WORKING_DIRECTORY "${FRONTEND_DIR}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT EXISTS "${OUT_DIR}/index.html")
    message(FATAL_ERROR "the front end's build did not produce ${OUT_DIR}/index.html")
endif()

if(cached)
    # Copied beside the entry and renamed into place, so that a build reading the cache at the
    # same time sees a whole entry or none; the oldest entries beyond 20 go.
    string(RANDOM LENGTH 12 nonce)
    set(partial "${CACHE_DIR}/.partial-${key}-${nonce}")
    file(COPY "${OUT_DIR}/" DESTINATION "${partial}")
    file(RENAME "${partial}" "${cached}" RESULT renamed)
    if(NOT renamed EQUAL 0)
        file(REMOVE_RECURSE "${partial}") # another build put the same entry in place first
    endif()
    file(GLOB entries LIST_DIRECTORIES true "${CACHE_DIR}/*")
    list(FILTER entries EXCLUDE REGEX "/\\.partial-[^/]*$")
    list(LENGTH entries count)
    if(count GREATER 20)
        set(stamped)
        foreach(entry IN LISTS entries)
            file(TIMESTAMP "${entry}" at "%s" UTC)
            list(APPEND stamped "${at}|${entry}")
        endforeach()
        list(SORT stamped COMPARE NATURAL)
        math(EXPR surplus "${count} - 20 - 1")
        foreach(i RANGE ${surplus})
            list(GET stamped ${i} oldest)
            string(REGEX REPLACE "^[0-9]+\\|" "" oldest "${oldest}")
            file(REMOVE_RECURSE "${oldest}")
        endforeach()
    endif()
endif()
file(TOUCH "${STAMP}")
