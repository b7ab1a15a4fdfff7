# Man pages of the programs, made from their --help and --version by
# help2man at build time and installed in share/man/man1. Without help2man
# (Debian package help2man) the build goes on without them and says so.
if(NOT QT_MAN)
  return()
endif()
find_program(HELP2MAN_PROGRAM help2man)
if(NOT HELP2MAN_PROGRAM)
  message(STATUS "man pages left out: help2man is not installed (Debian package help2man)")
  return()
endif()

# NAME|the page's one-line description
set(qt_man_pages
  "readtally|count the quality-weighted k-mers of FASTQ reads"
  "sumweights|sum the real values of adjacent equal keys of a sorted stream"
  "sumcounts|sum the integer values of adjacent equal keys of a sorted stream"
  "count-kmers|count quality-weighted canonical k-mers, summed and in byte order, on every core"
  "counts-text|turn a binary count file back into count-kmers' text"
  "readfix|correct reads with a trusted k-mer set and their base qualities"
  "weighthist|weight histogram of k-mer counts and the cutoff between errors and genome"
  "trustcheck|build a trusted k-mer set and check reads against it"
  "parallel-count|count-kmers spread over several hosts")
if(TARGET count-kmers-mpi)
  list(APPEND qt_man_pages "count-kmers-mpi|count-kmers over the ranks of an MPI job, each reading its share")
endif()
set(qt_man_dir ${CMAKE_BINARY_DIR}/man)
set(qt_man_files "")
foreach(page ${qt_man_pages})
  string(REPLACE "|" ";" page "${page}")
  list(GET page 0 name)
  list(GET page 1 description)
  if(name STREQUAL "parallel-count")
    # The script asks the count-kmers of this build for its version.
    set(program ${PROJECT_SOURCE_DIR}/scripts/parallel-count)
    set(depends ${program} count-kmers)
  else()
    set(program $<TARGET_FILE:${name}>)
    set(depends ${name})
  endif()
  # help2man runs the program it is given; this one puts the text in shape.
  file(GENERATE OUTPUT ${qt_man_dir}/run/${name} CONTENT
"#!/bin/sh
PATH='$<TARGET_FILE_DIR:count-kmers>':$PATH exec sh '${CMAKE_CURRENT_LIST_DIR}/man-help.sh' '${program}' \"$@\"
" FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  add_custom_command(OUTPUT ${qt_man_dir}/${name}.1
    COMMAND ${HELP2MAN_PROGRAM} --no-info --name=${description} --output=${qt_man_dir}/${name}.1
            ${qt_man_dir}/run/${name}
    DEPENDS ${depends} ${CMAKE_CURRENT_LIST_DIR}/man-help.sh
    COMMENT "Making the man page of ${name}"
    VERBATIM)
  list(APPEND qt_man_files ${qt_man_dir}/${name}.1)
endforeach()
add_custom_target(man ALL DEPENDS ${qt_man_files})
install(FILES ${qt_man_files} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
