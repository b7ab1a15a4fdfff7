// count_line: the number of a k-mer count line ("KMER<TAB>COUNT"), read the
// one way that the trusted set's loaders and the weight histogram share, so
// that a count means the same number to both: as strtod reads it, white
// space before the number is skipped, anything after it is ignored, and a
// text that holds no number reads as 0. So "5x" is 5, "" is 0, "1e-400"
// (below the double range) is 0, "1e400" and "inf" are infinite, "nan" is a
// NaN; what a caller does with an infinite or NaN count is its own rule.
//
// Header only and inline, for the libraries that use only common's header.
// Nothing here allocates on the common forms, exits or keeps state.
#pragma once

#include <cstdlib>
#include <string>

#include "common.h"

namespace count_line {

// The count of the text [s, e). The text need not end in a NUL: nothing at
// or past e is read, so a line inside a larger buffer can be given as it is.
// The plain forms ("12", "12.000", " 1.5") are read directly, to the same
// correctly rounded value strtod gives; everything else (a sign, more than
// 15 digits, an exponent, hexadecimal, inf, nan, no number) goes to strtod.
inline double value(const char* s, const char* e) {
  const char* p = s;
  while (p < e && (*p == ' ' || (*p >= '\t' && *p <= '\r'))) ++p;  // strtod's white space
  common::Decimal d;
  const char* end = common::scan_decimal(p, e, &d);
  // Anything that could continue the number (more digits, an exponent, a
  // hex or special form) or a missing number: let strtod decide.
  const bool more = end < e && ((*end >= '0' && *end <= '9') || *end == '.' || *end == 'e' || *end == 'E' ||
                                *end == 'x' || *end == 'X' || *end == 'p' || *end == 'P');
  if (d.digits > 0 && !more) return d.value();
  const std::string text(p, e);  // strtod needs the NUL that ends the line here
  return std::strtod(text.c_str(), nullptr);
}

}  // namespace count_line
