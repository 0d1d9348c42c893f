#include "pipeline/unicode_text.h"

#include <gtest/gtest.h>

namespace oxel {
namespace {

TEST(UnicodeText, DefaultLowerCase) {
  const std::pair<const char*, const char*> cases[] = {
      {"MARCHÉ", "marché"},
      {"Où VENDRE le BÉRYL", "où vendre le béryl"},
      {"ΟΔΟΣ", "οδος"},          // final sigma
      {"İSTANBUL", "i̇stanbul"},  // no Turkish rule: dotted capital I keeps its dot
      {"", ""},
      {"a\xff", "a\uFFFD"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(unicode_lower(in), out) << in;
}

}  // namespace
}  // namespace oxel
