# The page's side of the command contract: the contract tool (tools/command_contract) writes the
# commands' names, arguments and answer types from the command table into the build tree, where the
# page's build (window/generated.cmake) and the front-end suites read it as "@contract/commands".
add_executable(veldana_command_contract ${PROJECT_SOURCE_DIR}/tools/command_contract/command_contract.cpp)
target_link_libraries(veldana_command_contract PRIVATE veldana_command_table)
set(VELDANA_CONTRACT_DIR ${PROJECT_BINARY_DIR}/generated/contract)
set(VELDANA_COMMAND_CONTRACT ${VELDANA_CONTRACT_DIR}/commands.gen.ts CACHE INTERNAL "the page's command contract")
set(VELDANA_COMMAND_STAMP ${VELDANA_CONTRACT_DIR}/commands.stamp)
add_custom_command(OUTPUT ${VELDANA_COMMAND_STAMP}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${VELDANA_CONTRACT_DIR}
    COMMAND veldana_command_contract ${VELDANA_COMMAND_CONTRACT}
    COMMAND ${CMAKE_COMMAND} -E touch ${VELDANA_COMMAND_STAMP}
    DEPENDS veldana_command_contract
    COMMENT "Writing the page's command contract"
    VERBATIM)
# Written with every build, so that the front-end suites find it even where the page is not built.
add_custom_target(veldana_contract ALL DEPENDS ${VELDANA_COMMAND_STAMP})
