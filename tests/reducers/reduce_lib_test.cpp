// The reduce library: number formatting and parsing against the standard
// stream and C library, and whole reductions against a plain stream-based
// reference, with input fed in chunks of every size.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "reduce.h"

namespace {

// The string is cut by what format_weight returns, so the check doesn't rely on a terminating null
// in buf.
std::string weight_text(double v) {
  char buf[32];
  return std::string(buf, reduce::format_weight(v, buf));
}

// The reference text: a fresh stream has default settings, so it prints six significant digits,
// drops trailing zeros and picks fixed or exponent notation by magnitude.
std::string stream_text(double v) {
  std::ostringstream os;
  os << v;
  return os.str();
}

// Six digits decide these texts. 1234.125 and 1234.375 are exact in binary, so they are true ties
// and go to the even digit: 1234.12 and 1234.38. 99999.95 is stored slightly below its tie and
// goes down, while 999999.5 rounds up to a seventh digit and so switches to exponent notation.
TEST(FormatWeight, GivenValues) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double v;
    const char* text;
  } cases[] = {
      {2.5, "2.5"},          {1000.75, "1000.75"},     {2e6, "2e+06"},
      {1e-5, "1e-05"},       {-0.25, "-0.25"},         {0.0, "0"},
      {-0.0, "-0"},          {3.5, "3.5"},             {1.0, "1"},
      {100.0, "100"},        {0.0001, "0.0001"},       {0.1, "0.1"},
      {123456.0, "123456"},  {999999.0, "999999"},     {999999.5, "1e+06"},
      {1234567.0, "1.23457e+06"}, {0.000123456789, "0.000123457"}, {99999.95, "99999.9"},
      {9.999995, "10"}, {0.30000000000000004, "0.3"}, {1234.125, "1234.12"},
      {1234.375, "1234.38"}, {inf, "inf"},             {-inf, "-inf"},
      {std::nan(""), "nan"}, {1e300, "1e+300"},        {5e-324, "4.94066e-324"},
  };
  // The stream is held to the same table, so a wrong expected text shows up as a failure of its
  // own.
  for (const auto& c : cases) {
    EXPECT_EQ(weight_text(c.v), c.text) << c.text;
    EXPECT_EQ(weight_text(c.v), stream_text(c.v)) << c.text;
  }
}

// Every formatting path (the fixed fast path, its fallbacks near ties and
// powers of ten, exponent notation) against `ostream << double`.
TEST(FormatWeight, MatchesStreamOnRandomValues) {
  std::mt19937_64 rng(12345);
  std::vector<double> values;
  // Random bit patterns spread over all binary exponents, so nearly all of these values print in
  // exponent notation; the later groups cover the fixed range.
  for (int i = 0; i < 200000; ++i) {
    uint64_t bits = rng();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    values.push_back(v);  // any double, subnormals and nan included
  }
  // Drawing the power of ten evenly gives each magnitude from 1e-8 to 1e9 the same share, with
  // both notation switches, 1e-4 and 1e6, well inside.
  std::uniform_real_distribution<double> exponent(-8, 9);
  for (int i = 0; i < 400000; ++i) {
    double v = std::pow(10.0, exponent(rng));
    values.push_back(rng() & 1 ? -v : v);
  }
  for (int i = 0; i < 200000; ++i) {
    // Sums of three-decimal weights, the usual input.
    double s = 0;
    // Counting down to 0 inclusive gives 1 to 50 terms, each from 0.001 to 1.000; the sums carry
    // the binary rounding error that real totals have.
    for (int j = int(rng() % 50); j >= 0; --j) s += double(1 + rng() % 1000) / 1000;
    values.push_back(s);
  }
  for (int i = 0; i < 200000; ++i) {
    // Values at and next to the halfway points of the sixth digit.
    int e = int(rng() % 12) - 5;
    // Six random digits and a half, scaled: 123456.5 stays as it is for e = 5 and becomes about
    // 1.234565 for e = 0. Scaling may round the product off the exact tie, which is why both
    // neighbouring doubles are tried too.
    double half = (double(100000 + rng() % 900000) + 0.5) * std::pow(10.0, e - 5);
    values.push_back(half);
    values.push_back(std::nextafter(half, 0.0));
    values.push_back(std::nextafter(half, 1e300));
  }
  // Just below a power of ten, rounding can carry into a new digit. For p = 1e6 the last three
  // factors give about 999999.5, 999999.6 and 999999.4: the tie, a value that becomes 1e+06 and
  // one that stays 999999.
  for (int e = -6; e <= 7; ++e) {
    double p = std::pow(10.0, e);
    for (double v : {p, std::nextafter(p, 0.0), std::nextafter(p, 1e300), p * (1 - 5e-7),
                     p * (1 - 4e-7), p * (1 - 6e-7)})
      values.push_back(v);
  }
  int mismatches = 0;
  for (double v : values) {
    // Texts are compared because a nan is unequal to itself. The count rises on each mismatch, but
    // just the first ten are printed, in hex so that the exact double can be recovered.
    if (weight_text(v) != stream_text(v) && ++mismatches <= 10)
      ADD_FAILURE() << "value " << std::hexfloat << v << ": " << weight_text(v) << " vs "
                    << stream_text(v);
  }
  EXPECT_EQ(mismatches, 0);
}

// INT64_MIN is the edge to keep: its magnitude does not fit in int64_t, so a formatter that simply
// negates the value would overflow.
TEST(FormatCount, GivenValues) {
  const struct {
    int64_t v;
    const char* text;
  } cases[] = {{0, "0"},
               {-1, "-1"},
               {2147483648LL, "2147483648"},
               {INT64_MAX, "9223372036854775807"},
               {INT64_MIN, "-9223372036854775808"}};
  for (const auto& c : cases) {
    char buf[32];
    EXPECT_EQ(std::string(buf, reduce::format_count(c.v, buf)), c.text);
  }
}

// The grammar is narrower than strtod's: inf, nan and hexadecimal are malformed, and so is a token
// with anything left over. Overflow is out_of_range, yet underflow is ok and gives a zero that
// keeps its sign.
TEST(ParseWeight, Tokens) {
  using reduce::Parse;
  const struct {
    const char* token;
    Parse result;
    double v;
  } cases[] = {
      {"1.5", Parse::ok, 1.5},         {"+1.5", Parse::ok, 1.5},     {"-1.5", Parse::ok, -1.5},
      {".5", Parse::ok, 0.5},          {"5.", Parse::ok, 5},         {"-.5", Parse::ok, -0.5},
      {"007", Parse::ok, 7},           {"1e3", Parse::ok, 1000},     {"1E+3", Parse::ok, 1000},
      {"2.5e-3", Parse::ok, 0.0025},   {"1e308", Parse::ok, 1e308},  {"1e-400", Parse::ok, 0},
      {"-1e-400", Parse::ok, -0.0},    {"4.9e-324", Parse::ok, 4.9e-324},
      {"0.1234567890123456789", Parse::ok, 0.1234567890123456789},
      {"123456789012345678901234567890", Parse::ok, 1.2345678901234568e29},
      {"1e400", Parse::out_of_range, 0}, {"-1e400", Parse::out_of_range, 0},
      {"", Parse::malformed, 0},       {"+", Parse::malformed, 0},   {"-", Parse::malformed, 0},
      {".", Parse::malformed, 0},      {"1e", Parse::malformed, 0},  {"1e+", Parse::malformed, 0},
      {"1.5x", Parse::malformed, 0},   {"1,5", Parse::malformed, 0}, {"+-1", Parse::malformed, 0},
      {"--1", Parse::malformed, 0},    {"inf", Parse::malformed, 0}, {"-inf", Parse::malformed, 0},
      {"nan", Parse::malformed, 0},    {"infinity", Parse::malformed, 0},
      {"0x10", Parse::malformed, 0},   {"1.2.3", Parse::malformed, 0}, {"e5", Parse::malformed, 0},
  };
  for (const auto& c : cases) {
    // A start value that no row expects, so a parser that reports ok without storing a result
    // fails.
    double v = 12345;
    const char* b = c.token;
    EXPECT_EQ(reduce::parse_weight(b, b + std::strlen(b), &v), c.result) << '"' << b << '"';
    if (c.result == Parse::ok) {
      EXPECT_EQ(v, c.v) << b;
      // -0.0 == 0.0 holds, so the sign of a zero needs its own check.
      EXPECT_EQ(std::signbit(v), std::signbit(c.v)) << b;
    }
  }
}

// The short-decimal fast path and the general conversion both round
// correctly: compare with strtod on random decimals of every length.
TEST(ParseWeight, MatchesStrtodOnRandomDecimals) {
  std::mt19937_64 rng(99);
  int mismatches = 0;
  for (int i = 0; i < 300000; ++i) {
    std::string t;
    if (rng() % 4 == 0) t += rng() & 1 ? '-' : '+';
    // Up to 9 whole and 19 fractional digits, with an exponent from -20 to 19 below, keep the
    // value under 1e28; overflow cannot occur and ok is the right result for each token.
    int whole = int(rng() % 10), frac = int(rng() % 20);
    for (int j = 0; j < whole; ++j) t += char('0' + rng() % 10);
    // With no whole digits a point and at least one decimal are forced, since an empty token or a
    // lone point would be malformed.
    if (frac > 0 || whole == 0) {
      t += '.';
      for (int j = 0; j < std::max(frac, 1); ++j) t += char('0' + rng() % 10);
    }
    if (rng() % 5 == 0) t += "e" + std::to_string(int(rng() % 40) - 20);
    double v = 0;
    ASSERT_EQ(reduce::parse_weight(t.data(), t.data() + t.size(), &v), reduce::Parse::ok) << t;
    double want = std::strtod(t.c_str(), nullptr);
    // Comparing bytes demands the identical double and also tells -0 from 0.
    if (std::memcmp(&v, &want, sizeof v) != 0 && ++mismatches <= 10)
      ADD_FAILURE() << t << ": " << v << " vs " << want;
  }
  EXPECT_EQ(mismatches, 0);
}

// Digits are decimal even after a leading zero, so 010 is 10. A long number with a trailing x is
// malformed, not out of range: the parser has to look at the rest of the token before it reports
// an overflow.
TEST(ParseCount, Tokens) {
  using reduce::Parse;
  const struct {
    const char* token;
    Parse result;
    int64_t v;
  } cases[] = {
      {"0", Parse::ok, 0},
      {"42", Parse::ok, 42},
      {"+42", Parse::ok, 42},
      {"-42", Parse::ok, -42},
      {"-0", Parse::ok, 0},
      {"010", Parse::ok, 10},
      {"9223372036854775807", Parse::ok, INT64_MAX},
      {"-9223372036854775808", Parse::ok, INT64_MIN},
      {"9223372036854775808", Parse::out_of_range, 0},
      {"-9223372036854775809", Parse::out_of_range, 0},
      {"99999999999999999999999", Parse::out_of_range, 0},
      {"", Parse::malformed, 0},
      {"+", Parse::malformed, 0},
      {"-", Parse::malformed, 0},
      {"+-1", Parse::malformed, 0},
      {"--1", Parse::malformed, 0},
      {"2.5", Parse::malformed, 0},
      {"1e3", Parse::malformed, 0},
      {"0x10", Parse::malformed, 0},
      {"12a", Parse::malformed, 0},
      {"99999999999999999999x", Parse::malformed, 0},
  };
  for (const auto& c : cases) {
    int64_t v = 12345;
    const char* b = c.token;
    EXPECT_EQ(reduce::parse_count(b, b + std::strlen(b), &v), c.result) << '"' << b << '"';
    if (c.result == Parse::ok) {
      EXPECT_EQ(v, c.v) << b;
    }
  }
}

// A plain reference: stream extraction of tokens, strtod/strtoll, stream
// output. Valid for inputs whose values are all well-formed.
std::string reference(reduce::Kind kind, const std::string& input) {
  std::istringstream in(input);
  std::ostringstream out;
  std::string key, prev, value;
  bool any = false;
  double wsum = 0;
  long long csum = 0;
  while (in >> key >> value) {
    // Only neighbouring records with equal keys are summed; a key that comes back after another
    // one starts a new output line.
    if (any && key == prev) {
      if (kind == reduce::Kind::weights) wsum += std::strtod(value.c_str(), nullptr);
      else csum += std::strtoll(value.c_str(), nullptr, 10);
      continue;
    }
    if (any) {
      out << prev << '\t';
      if (kind == reduce::Kind::weights) out << wsum << '\n';
      else out << csum << '\n';
    }
    prev = key;
    any = true;
    // The sum starts from the first value instead of adding it to 0, which keeps the sign of a
    // lone -0.0: it prints as -0, while 0 + -0.0 would print 0.
    wsum = std::strtod(value.c_str(), nullptr);
    csum = std::strtoll(value.c_str(), nullptr, 10);
  }
  // A change of key is what writes a line inside the loop, so the last run is still pending here;
  // empty input writes nothing.
  if (any) {
    out << prev << '\t';
    if (kind == reduce::Kind::weights) out << wsum << '\n';
    else out << csum << '\n';
  }
  return out.str();
}

std::string random_stream(reduce::Kind kind, std::mt19937_64& rng, int records) {
  static const char* spaces[] = {" ", "\t", "\n", "\r\n", "\v", "\f", "  \t", "\n\n"};
  // Several keys are prefixes of others, so comparing too few bytes would merge them. The bytes
  // 0x01 and 0xff must count as key text, not as separators. The list lengths are repeated in the
  // moduli 6 and 8 below.
  const char* keys[] = {"AAC", "AACG", "A", "ACGTACGTACGTACGTACGTACGTACGTACG", "x\x01y", "\xff"};
  std::string s;
  int key = 0;
  for (int i = 0; i < records; ++i) {
    // The key is kept about two times in three, which builds runs to sum; a redraw may also pick
    // the same key again.
    if (rng() % 3 == 0) key = int(rng() % 6);
    s += spaces[rng() % 8];
    s += keys[key];
    s += spaces[rng() % 8];
    if (kind == reduce::Kind::counts) {
      s += std::to_string(int64_t(rng() % 2000000) - 1000000);
    } else {
      switch (rng() % 4) {
        case 0: s += std::to_string(rng() % 1000) + "." + std::to_string(rng() % 1000); break;
        case 1: s += "-0." + std::to_string(rng() % 100000); break;
        case 2: s += std::to_string(rng() % 10) + "e" + std::to_string(int(rng() % 20) - 10); break;
        // 21 decimals are more digits than a 64-bit integer can hold.
        default: s += "0.12345678901234567890" + std::to_string(rng() % 10); break;
      }
    }
  }
  // About half the streams end right after a value, so the end of input has to finish the last
  // token.
  if (rng() & 1) s += "\n";
  return s;
}

std::string reduce_memory(reduce::Kind kind, const std::string& input, size_t chunk,
                          reduce::Status* status) {
  std::string out;
  reduce::Input in(input.data(), input.size(), chunk);
  reduce::Output o(&out);
  *status = reduce::run(kind, in, o);
  // Whatever o still holds must reach out before the string is returned, after a failed run as
  // well.
  o.flush();
  return out;
}

TEST(Run, MatchesReferenceForEveryReadSize) {
  std::mt19937_64 rng(7);
  for (reduce::Kind kind : {reduce::Kind::weights, reduce::Kind::counts}) {
    for (int round = 0; round < 20; ++round) {
      std::string input = random_stream(kind, rng, 1 + int(rng() % 300));
      std::string want = reference(kind, input);
      // Chunks of one byte put a read border inside every longer key, number and "\r\n"; 1 << 20
      // exceeds the longest stream made here, so that one arrives whole.
      for (size_t chunk : {size_t(1), size_t(2), size_t(3), size_t(17), size_t(1) << 20}) {
        reduce::Status st;
        EXPECT_EQ(reduce_memory(kind, input, chunk, &st), want) << "chunk " << chunk;
        EXPECT_EQ(st.code, reduce::Status::ok) << st.message;
      }
    }
  }
}

TEST(Run, TokenLengthLimit) {
  reduce::Status st;
  // The limit is inclusive: a key of exactly max_token bytes passes, although it spans many reads
  // of 65536 bytes.
  std::string at_limit = "x 1\n" + std::string(reduce::max_token, 'K') + " 2\n";
  std::string out = reduce_memory(reduce::Kind::counts, at_limit, 65536, &st);
  EXPECT_EQ(st.code, reduce::Status::ok) << st.message;
  EXPECT_EQ(out, "x\t1\n" + std::string(reduce::max_token, 'K') + "\t2\n");

  std::string over = "x 1\n\n" + std::string(reduce::max_token + 1, 'K') + " 2\n";
  out = reduce_memory(reduce::Kind::counts, over, 65536, &st);
  EXPECT_EQ(st.code, reduce::Status::bad_input);
  EXPECT_EQ(st.message,
            "line 3: a token longer than 1048576 bytes; the input is not key and value text");
  EXPECT_EQ(out, "");  // the run of x may go on past the bad token
}

}  // namespace
