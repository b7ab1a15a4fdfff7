# What `cmake --install` puts beside the programs: parallel-count, and for
# programs that link the libraries a CMake package (find_package(qtally),
# imported targets qtally::trustset and qtally::weightmap) and pkg-config
# files (trustset.pc, weightmap.pc). Both are relocatable: they find the
# prefix from where they were installed. weighthist's histogram library is
# the program's own and trustcheck's, with no interface kept for other
# programs, so it is not installed.
include(CMakePackageConfigHelpers)

# Installed headers are reached as <trustset/trustset.h> and
# <weightmap/weightmap.h>; the bare names ("trustset.h") still work, for the
# programs written for them.
foreach(lib trustset weightmap)
  target_include_directories(${lib} INTERFACE $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
endforeach()

install(PROGRAMS ${PROJECT_SOURCE_DIR}/scripts/parallel-count DESTINATION ${CMAKE_INSTALL_BINDIR})

# common comes along (as libqtally_common.a) because the libraries may link
# it; it has no header of its own in the install.
install(TARGETS trustset weightmap common EXPORT qtally-targets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
set(qtally_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/qtally)
install(EXPORT qtally-targets NAMESPACE qtally:: DESTINATION ${qtally_cmake_dir})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/qtally-config.cmake.in
  ${CMAKE_BINARY_DIR}/qtally-config.cmake INSTALL_DESTINATION ${qtally_cmake_dir})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/qtally-config-version.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_BINARY_DIR}/qtally-config.cmake ${CMAKE_BINARY_DIR}/qtally-config-version.cmake
        DESTINATION ${qtally_cmake_dir})

# The .pc files live in LIBDIR/pkgconfig; the prefix is that many folders up.
set(PC_UP "..")
string(REGEX MATCHALL "[^/]+" libdir_parts "${CMAKE_INSTALL_LIBDIR}")
foreach(part ${libdir_parts})
  string(APPEND PC_UP "/..")
endforeach()
foreach(lib trustset weightmap)
  set(PC_NAME ${lib})
  if(lib STREQUAL "trustset")
    set(PC_DESCRIPTION "The set of trusted k-mers, one bit per k-mer code (needs Boost's headers)")
  else()
    set(PC_DESCRIPTION "The weighted k-mer table of readtally")
  endif()
  configure_file(${CMAKE_CURRENT_LIST_DIR}/library.pc.in ${CMAKE_BINARY_DIR}/${lib}.pc @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/${lib}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endforeach()
