// readtally: counts quality-weighted canonical k-mers of FASTQ reads.
#include "readtally.h"

int main(int argc, char** argv) { return readtally_main(argc, argv); }
