#include "base/text.hpp"

#include <gtest/gtest.h>

namespace ostravel::text {
namespace {

TEST(Text, TrimRemovesUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trim("  a b \t\r\n"), "a b");
  EXPECT_EQ(trim("\xC2\xA0x\xE2\x80\xA8"), "x");     // no-break space, line separator
  EXPECT_EQ(trim("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx"); // zero-width space is not white space
  EXPECT_EQ(trim("\xEF\xBB\xBFx"), "\xEF\xBB\xBFx"); // nor is a byte-order mark
  EXPECT_EQ(trim("\xC2 x \xA0"), "\xC2 x \xA0");     // broken UTF-8 stays
  EXPECT_TRUE(is_blank(" \t\xE3\x80\x80"));
  EXPECT_FALSE(is_blank(" . "));
}

TEST(Text, IequalsAsciiIgnoresAsciiCaseOnly) {
  EXPECT_TRUE(iequals_ascii("ZIP_extract", "zip_extract"));
  EXPECT_FALSE(iequals_ascii("zip_extract ", "zip_extract"));
  EXPECT_FALSE(iequals_ascii("\xC3\x84", "\xC3\xA4"));
}

} // namespace
} // namespace ostravel::text
