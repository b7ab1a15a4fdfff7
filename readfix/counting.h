// The counts of the reads themselves, for a run given no set: the sibling
// program count-kmers, found beside readfix's own executable, run on the
// inputs into a binary count file in a temporary folder. Its messages go to
// standard error as it writes them. Internal to the program.
#pragma once

#include <string>
#include <vector>

#include "program.h"

namespace readfix {

// An input to count: its name as given, and the file to read (itself, or
// a copy of a pipe; standard input's copy is the child's standard input).
struct Count_Input {
  std::string given, path;
};

// Runs count-kmers -k k on the inputs into a binary count file, whose name
// is left in counts. The file and its folder stay until remove_counts().
Status count_reads(const Options& o, int k, unsigned threads, const std::vector<Count_Input>& inputs,
                   std::string& counts);

// Removes the count file and its folder; safe in a signal handler, and
// when there is none.
void remove_counts();

// Passes a stop to a count-kmers still running and waits for its end; safe
// in a signal handler.
void stop_counting(int sig);

}  // namespace readfix
