/*
 * Words the messages about what a run read, either printing to the caller's stream or returning a
 * string for the caller to print. The functions work from their arguments alone and can be called
 * in any order; the one shared piece is the constant no_record text.
 */
#include "report.h"

namespace report {

void processed(FILE* to, int64_t reads, int64_t bases) {
  // The cast makes the argument match %lld on platforms where int64_t is long.
  fprintf(to, "%lld sequences processed, %lld bp scanned\n", static_cast<long long>(reads),
          static_cast<long long>(bases));
}

void skipped(FILE* to, int64_t bad_letters, int64_t short_quality) {
  if (bad_letters != 0)
    fprintf(to, "WARNING: Input had %lld non-DNA (ACGT) characters whose kmers were not counted\n",
            static_cast<long long>(bad_letters));
  if (short_quality != 0)
    fprintf(to,
            "WARNING: Input had %lld reads whose quality was shorter than the sequence; their kmers "
            "were not counted\n",
            static_cast<long long>(short_quality));
}

std::string low_qualities(const std::string& name, int64_t letters, int lowest, int offset) {
  // Any offset other than 33 gets 33 as the suggestion.
  const std::string other = std::to_string(offset == 33 ? 64 : 33);
  // The cast prints lowest as a letter: offset 64 with lowest 59 quotes ';' and suggests -q 33.
  return "WARNING: " + name + " had " + std::to_string(letters) + " quality letters below '" +
         std::string(1, static_cast<char>(lowest)) + "', which no scale allows at offset " + std::to_string(offset) +
         "; its weights are wrong (is it on offset " + other + "? give -q " + other + ")\n";
}

// The header's extern declaration gives this const external linkage; without it the name would be
// local to this file.
const char* const no_record = "no FASTQ record in it (a record begins with '@')";

std::string no_record_in(const std::string& name) { return "Couldn't read " + name + ": " + no_record; }

void cut_record(FILE* to, const std::string& name) {
  fprintf(to, "WARNING: %s ended inside a record; that last record was not counted\n", name.c_str());
}

void cut_record_of_input(FILE* to) {
  fputs("WARNING: Input ended inside a record; that last record was not counted\n", to);
}

void cut_record_unchecked(FILE* to) {
  fputs("Warning: input ended inside a record; that last record was not checked\n", to);
}

std::string cut_short(uint64_t whole_records) {
  return "it ends inside a record (after " + std::to_string(whole_records) + " whole ones); the file is cut short";
}

}  // namespace report
