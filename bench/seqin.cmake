# The inflaters of bench/seqin.sh side by side; needs libdeflate-dev
# (bash scripts/install-deps --bench), and is left out without it.
find_library(LIBDEFLATE_LIBRARY deflate)
find_path(LIBDEFLATE_INCLUDE_DIR libdeflate.h)
find_package(ZLIB)
if(LIBDEFLATE_LIBRARY AND LIBDEFLATE_INCLUDE_DIR AND ZLIB_FOUND)
  add_executable(inflate_bench ${CMAKE_CURRENT_LIST_DIR}/inflate_bench.cpp)
  target_include_directories(inflate_bench PRIVATE ${LIBDEFLATE_INCLUDE_DIR})
  target_link_libraries(inflate_bench PRIVATE seqin ${LIBDEFLATE_LIBRARY} ZLIB::ZLIB)
else()
  message(STATUS "inflate_bench left out: libdeflate-dev or zlib1g-dev is missing")
endif()
