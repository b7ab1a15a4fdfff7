# Speed of the trusted k-mer set (run by bench/trustset.sh).
add_executable(trustset_bench ${CMAKE_CURRENT_LIST_DIR}/trustset_bench.cpp)
target_link_libraries(trustset_bench PRIVATE trustset count)
