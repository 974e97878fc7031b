# The JSON library (header-only) for a target. The cross build takes the headers from the build
# machine's package, through a folder that holds nothing else: the machine's include folder is
# Linux's.
function(kelvane_use_json target)
    if(CMAKE_CROSSCOMPILING)
        find_path(KELVANE_JSON_FOLDER nlohmann/json.hpp PATHS /usr/include
            NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH REQUIRED)
        set(json_include ${PROJECT_BINARY_DIR}/json-include)
        if(NOT EXISTS ${json_include}/nlohmann)
            file(MAKE_DIRECTORY ${json_include})
            file(CREATE_LINK ${KELVANE_JSON_FOLDER}/nlohmann ${json_include}/nlohmann SYMBOLIC)
        endif()
        target_include_directories(${target} SYSTEM PRIVATE ${json_include})
    else()
        find_package(nlohmann_json 3 REQUIRED)
        target_link_libraries(${target} PRIVATE nlohmann_json::nlohmann_json)
    endif()
endfunction()
