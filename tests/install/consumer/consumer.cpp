// Uses both installed libraries and, on purpose, does not define
// trustset::k: the library's own definition must serve. The headers are
// reached by their installed paths, and once by the bare name that
// programs written before those paths use.
#include <trustset/read_check.h>
#include <trustset/trustset.h>
#include <weightmap/weightmap.h>

#include <cstdio>

#include "trustset.h"

int main() {
  trustset set(4);
  set.add(set.binary_kmer("ACGT"));
  weightmap table(1024, 4, 1000);
  table.add(27, 1.5f);
  table.add(27, 0.25f);
  std::printf("k=%d trusted=%d untrusted=%d\n", int(trustset::k),
              int(set.check(set.binary_kmer("ACGT"))), int(set.check(set.binary_kmer("AAAA"))));
  std::fflush(stdout);
  // The read check: ACGTA has two windows, ACGT trusted and CGTA not.
  read_check reads(4);
  const read_verdict v = reads.check(set, "ACGTA");
  if (v.windows != 2 || v.untrusted != 1) return 1;
  return table.print(stdout) ? 0 : 1;
}
