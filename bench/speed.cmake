# Speed benchmarks run by bench/peers.sh: the memory floor of counting, and
# the table printer beside printf.
add_executable(floor ${CMAKE_CURRENT_LIST_DIR}/floor.cpp)

add_executable(printbench ${CMAKE_CURRENT_LIST_DIR}/printbench.cpp)
target_link_libraries(printbench PRIVATE weightmap)
target_include_directories(printbench PRIVATE ${PROJECT_SOURCE_DIR}/examples)

find_package(Threads REQUIRED)
add_executable(addbench ${CMAKE_CURRENT_LIST_DIR}/addbench.cpp)
target_link_libraries(addbench PRIVATE Threads::Threads)
