// What a table prints, captured as text, for tests of the table and of the
// extraction.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "weightmap.h"

inline std::string printed(const weightmap& t) {
  char* buf = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&buf, &len);
  EXPECT_TRUE(t.print(f));
  fclose(f);
  std::string s(buf, len);
  free(buf);
  return s;
}
