// count-kmers: quality-weighted k-mer counts of FASTQ (or FASTA) reads, one sorted line
// per k-mer, on every core.
#include "count_kmers.h"

int main(int argc, char** argv) { return ck::count_kmers_main(argc, argv); }
