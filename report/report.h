// report: the lines on standard error that say what a run read, for every
// program that reads reads (readtally, count-kmers, trustcheck, readfix), so
// that each line has one form wherever it is printed.
//
// Names in the lines are the ones the caller shows for the input ("standard
// input", "stdin" or the path as given). Functions that print take the
// stream; those that return a line leave the printing (and a program-name
// lead, where the program adds one) to the caller. Nothing here fails or
// holds state.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace report {

// "N sequences processed, M bp scanned\n": after each mid-run dump and at
// the end of a count.
void processed(FILE* to, int64_t reads, int64_t bases);

// The warnings for letters outside ACGT and for reads whose quality is
// shorter than the sequence, each only when its count is not 0.
void skipped(FILE* to, int64_t bad_letters, int64_t short_quality);

// "WARNING: NAME had N quality letters below 'C', which no scale allows at
// offset O; its weights are wrong (is it on offset P? give -q P)\n", C being
// LOWEST (the scan's lowest_letter of O) and P the other offset of 33 and
// 64: the input's weights are wrong and the run fails at its end.
std::string low_qualities(const std::string& name, int64_t letters, int lowest, int offset);

// What an input that held text and not one record lacks:
// "no FASTQ record in it (a record begins with '@')".
extern const char* const no_record;
// "Couldn't read NAME: " and no_record, without a newline.
std::string no_record_in(const std::string& name);

// An input that ended inside a record, its last record left out:
// "WARNING: NAME ended inside a record; that last record was not counted\n".
void cut_record(FILE* to, const std::string& name);
// readtally's form of it, for any of its inputs: "WARNING: Input ended
// inside a record; that last record was not counted\n".
void cut_record_of_input(FILE* to);
// trustcheck's: "Warning: input ended inside a record; that last record was
// not checked\n".
void cut_record_unchecked(FILE* to);
// readfix's reason, for a run that fails on it: "it ends inside a record
// (after N whole ones); the file is cut short".
std::string cut_short(uint64_t whole_records);

}  // namespace report
