// count-kmers-mpi: count-kmers over the ranks of an MPI job, each rank
// reading its share of the input.
#include "count_kmers_mpi.h"

// In a build with AddressSanitizer: Open MPI keeps allocations of its own
// (of plugins it unloads) to the end, which the leak check would report.
extern "C" const char* __lsan_default_options() { return "detect_leaks=0"; }

int main(int argc, char** argv) { return ckmpi::count_kmers_mpi_main(argc, argv); }
