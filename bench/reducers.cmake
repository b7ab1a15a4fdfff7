# Input generator for bench/reducers.sh.
add_executable(keyvalgen ${CMAKE_CURRENT_LIST_DIR}/keyvalgen.cpp)
target_include_directories(keyvalgen PRIVATE ${PROJECT_SOURCE_DIR}/examples)
