# Generated sources of veldana_shell: the embedded front end and the shell's
# build settings.
set(VELDANA_GEN_DIR ${CMAKE_CURRENT_BINARY_DIR}/generated)
file(MAKE_DIRECTORY ${VELDANA_GEN_DIR}/shell)

# Hosts of the deployment that the page's security policy names, the update
# channel, and the maker's name in the package information.
set(VELDANA_CSP_STORAGE_SOURCES "https://*.r2.dev https://*.r2.cloudflarestorage.com" CACHE STRING
    "img-src sources of the object store's public hosts")
set(VELDANA_CSP_MAKER_WILDCARDS "https://*.quillmar.com https://*.veldana.app" CACHE STRING
    "img-src and connect-src sources for the maker's two web domains")
set(VELDANA_CSP_MAKER_WEB_HOST "https://quillmar.com" CACHE STRING "the maker's main web host")
set(VELDANA_CSP_MAKER_API_HOST "https://api.quillmar.com" CACHE STRING "the maker's API host")
set(VELDANA_UPDATER_ENDPOINT "https://releases.quillmar.com/releases/latest.json" CACHE STRING
    "the update manifest's URL")
set(VELDANA_UPDATER_PUBKEY "" CACHE STRING "base64 minisign public key that updates must be signed with")
set(VELDANA_MAKER_COMPANY "Quillmar" CACHE STRING "authors in the package information")
configure_file(${CMAKE_CURRENT_LIST_DIR}/shell/build_settings.hpp.in ${VELDANA_GEN_DIR}/shell/build_settings.hpp @ONLY)

# The host tool that compresses the assets; it links no part of the core.
add_executable(veldana_embed_assets ${PROJECT_SOURCE_DIR}/tools/embed_assets/embed_assets.cpp)
target_link_libraries(veldana_embed_assets PRIVATE PkgConfig::BROTLI OpenSSL::Crypto)

set(VELDANA_FRONTEND_DIR ${PROJECT_SOURCE_DIR}/frontend)
if(EXISTS ${VELDANA_FRONTEND_DIR}/package.json)
    find_program(VELDANA_NPM npm REQUIRED)
    find_program(VELDANA_NODE node REQUIRED)
    # Builds of the page kept by what they read (tools/embed_assets/build_frontend.cmake), beside
    # the compiler cache; empty keeps none.
    if(DEFINED ENV{XDG_CACHE_HOME})
        set(cache_home $ENV{XDG_CACHE_HOME})
    else()
        set(cache_home $ENV{HOME}/.cache)
    endif()
    set(VELDANA_FRONTEND_CACHE ${cache_home}/veldana/frontend CACHE PATH "where builds of the front end are kept")
    file(GLOB_RECURSE VELDANA_FRONTEND_INPUTS CONFIGURE_DEPENDS
        ${VELDANA_FRONTEND_DIR}/src/* ${VELDANA_FRONTEND_DIR}/public/*)
    file(GLOB VELDANA_FRONTEND_CONFIG CONFIGURE_DEPENDS
        ${VELDANA_FRONTEND_DIR}/*.json ${VELDANA_FRONTEND_DIR}/*.html ${VELDANA_FRONTEND_DIR}/*.ts
        ${VELDANA_FRONTEND_DIR}/*.js ${VELDANA_FRONTEND_DIR}/*.mjs)
    # The page calls the back end's commands through types written from the command table into
    # the build tree (program/contract.cmake): the page is built again whenever they change.
    set(VELDANA_ASSET_DIR ${CMAKE_CURRENT_BINARY_DIR}/frontend-dist)
    set(VELDANA_ASSET_STAMP ${VELDANA_GEN_DIR}/frontend.stamp)
    add_custom_command(OUTPUT ${VELDANA_ASSET_STAMP}
        COMMAND ${CMAKE_COMMAND} -DFRONTEND_DIR=${VELDANA_FRONTEND_DIR} -DOUT_DIR=${VELDANA_ASSET_DIR}
                -DNPM=${VELDANA_NPM} -DNODE=${VELDANA_NODE} -DSTAMP=${VELDANA_ASSET_STAMP}
                -DCACHE_DIR=${VELDANA_FRONTEND_CACHE} -DCONTRACT=${VELDANA_COMMAND_CONTRACT}
                -P ${PROJECT_SOURCE_DIR}/tools/embed_assets/build_frontend.cmake
        DEPENDS ${VELDANA_FRONTEND_INPUTS} ${VELDANA_FRONTEND_CONFIG} ${VELDANA_COMMAND_STAMP}
                ${PROJECT_SOURCE_DIR}/tools/embed_assets/build_frontend.cmake
        COMMENT "Building the front end"
        VERBATIM)
else()
    set(VELDANA_ASSET_DIR ${CMAKE_CURRENT_LIST_DIR}/shell/placeholder)
    set(VELDANA_ASSET_STAMP ${CMAKE_CURRENT_LIST_DIR}/shell/placeholder/index.html)
endif()

add_custom_command(OUTPUT ${VELDANA_GEN_DIR}/embedded_assets.cpp
    COMMAND veldana_embed_assets ${VELDANA_ASSET_DIR} ${VELDANA_GEN_DIR}/embedded_assets.cpp
    DEPENDS veldana_embed_assets ${VELDANA_ASSET_STAMP}
    COMMENT "Embedding the front end's assets"
    VERBATIM)
target_sources(veldana_shell PRIVATE ${VELDANA_GEN_DIR}/embedded_assets.cpp)
target_include_directories(veldana_shell PRIVATE ${VELDANA_GEN_DIR})
