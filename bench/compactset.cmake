# Memory and query speed of the compact trusted set (run by bench/cutoffs.sh).
add_executable(compactset_bench ${CMAKE_CURRENT_LIST_DIR}/compactset_bench.cpp)
target_link_libraries(compactset_bench PRIVATE trustset count)
