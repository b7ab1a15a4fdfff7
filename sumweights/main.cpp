// sumweights: sums the real values of adjacent equal keys of a sorted
// key-value stream, standard input to standard output.
#include "reduce.h"

int main(int argc, char** argv) { return reduce::tool_main(reduce::Kind::weights, argc, argv); }
