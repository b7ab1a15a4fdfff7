#include "count_kmers_mpi.h"

int main(int argc, char** argv) { return ckmpi::count_kmers_mpi_main(argc, argv); }
