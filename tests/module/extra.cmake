# The module tests load the built deliverable itself.
target_compile_definitions(tests_module PRIVATE
    KELVANE_MODULE_PATH="$<TARGET_FILE:${KELVANE_MODULE_NAME}>")
add_dependencies(tests_module ${KELVANE_MODULE_NAME})
