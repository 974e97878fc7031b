# The image tests read the BMP files under tests/fixtures/bmp.
target_compile_definitions(tests_host PRIVATE
    KELVANE_FIXTURES="${PROJECT_SOURCE_DIR}/tests/fixtures")
