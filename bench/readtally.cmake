# Benchmarks of the counting program: the random-slot floor of the table's
# memory accesses, and table printing against printf. bench/readtally.sh
# runs them together with readtally itself.
add_executable(bench_probe_floor ${CMAKE_CURRENT_LIST_DIR}/probe_floor.cpp)
add_executable(bench_print_speed ${CMAKE_CURRENT_LIST_DIR}/print_speed.cpp)
target_link_libraries(bench_print_speed PRIVATE weightmap)
