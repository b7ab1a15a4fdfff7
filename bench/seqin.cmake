# The inflaters of bench/seqin.sh side by side; needs libdeflate-dev
# (bash scripts/install-deps --bench) beside zlib, and is left out without
# them, naming the package that is missing.
find_library(LIBDEFLATE_LIBRARY deflate)
find_path(LIBDEFLATE_INCLUDE_DIR libdeflate.h)
find_package(ZLIB)
set(inflate_bench_missing "")
if(NOT LIBDEFLATE_LIBRARY OR NOT LIBDEFLATE_INCLUDE_DIR)
  list(APPEND inflate_bench_missing libdeflate-dev)
endif()
if(NOT ZLIB_FOUND)
  list(APPEND inflate_bench_missing zlib1g-dev)
endif()
if(inflate_bench_missing STREQUAL "")
  add_executable(inflate_bench ${CMAKE_CURRENT_LIST_DIR}/inflate_bench.cpp)
  target_include_directories(inflate_bench PRIVATE ${LIBDEFLATE_INCLUDE_DIR})
  target_link_libraries(inflate_bench PRIVATE seqin ${LIBDEFLATE_LIBRARY} ZLIB::ZLIB)
else()
  list(JOIN inflate_bench_missing " and " inflate_bench_missing)
  message(STATUS "inflate_bench left out: ${inflate_bench_missing} is not installed "
                 "(bash scripts/install-deps --bench)")
endif()
