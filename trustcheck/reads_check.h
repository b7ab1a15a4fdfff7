// reads_check: the reads of every input, in order, against the trusted set:
// one line each on standard output, the reads copied to -F or -U by their
// verdict, a progress line on standard error while a terminal shows it, and
// the totals at the end.
//
// Inputs are read through seqin (plain or gzip, "-" for standard input) and
// reads (FASTQ or FASTA). A FASTA read has no qualities, which the check
// does not use: its windows are checked as a FASTQ read's.
#pragma once

#include <string>

#include "compactset.h"
#include "options.h"
#include "outputs.h"
#include "trustset.h"

namespace trustcheck_cli {

// Whether PATH could be opened for reading now, without taking anything from
// a pipe: "Couldn't open PATH: REASON" when not ("-" is always fine); a
// folder is "Couldn't open PATH: Is a directory". The loaders of saved sets
// and dumps say it in their own words, which WORDS gives.
struct Openable_Words {
  std::string cannot_open = "Couldn't open", cannot_read = "Couldn't open";
};
Status check_openable(const std::string& path, const Openable_Words& words = Openable_Words());

// Checks the reads of every o.fastqfiles input. TRUSTED and OTHERS are -F
// and -U, open when given; they are written, not committed.
Status check_reads(const trustset& set, const Options& o, Output& trusted, Output& others);
Status check_reads(const compactset& set, const Options& o, Output& trusted, Output& others);

}  // namespace trustcheck_cli
