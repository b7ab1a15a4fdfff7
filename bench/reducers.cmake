# Input generator for bench/reducers.sh.
add_executable(keyvalgen ${CMAKE_CURRENT_LIST_DIR}/keyvalgen.cpp)
