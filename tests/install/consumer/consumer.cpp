// Uses both installed libraries and, on purpose, does not define
// trustset::k: the library's own definition must serve.
#include <cstdio>

#include "trustset.h"
#include "weightmap.h"

int main() {
  trustset set(4);
  set.add(set.binary_kmer("ACGT"));
  weightmap table(1024, 4, 1000);
  table.add(27, 1.5f);
  table.add(27, 0.25f);
  std::printf("k=%d trusted=%d untrusted=%d\n", int(trustset::k),
              int(set.check(set.binary_kmer("ACGT"))), int(set.check(set.binary_kmer("AAAA"))));
  std::fflush(stdout);
  return table.print(stdout) ? 0 : 1;
}
