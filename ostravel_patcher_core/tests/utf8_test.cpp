#include "ostravel/utf8.hpp"

#include <cstddef>
#include <gtest/gtest.h>
#include <string_view>

namespace ostravel {
namespace {

TEST(Utf8, SequenceLengthAndWhereABrokenSequenceGoesWrong) {
  struct Case {
    std::string_view bytes;
    std::size_t length;    // 0: ill-formed
    std::size_t broken_at; // for an ill-formed sequence
  };
  const Case cases[] = {
      {"a", 1, 0},
      {"\xC3\xA9", 2, 0},
      {"\xE2\x82\xAC", 3, 0},
      {"\xF0\x9F\x98\x80", 4, 0},
      {"\xF4\x8F\xBF\xBF", 4, 0}, // U+10FFFF
      {"\x80", 0, 0},             // stray continuation byte
      {"\xC0\xAF", 0, 0},         // overlong lead
      {"\xE0\x9F\xBF", 0, 1},     // overlong
      {"\xED\xA0\x80", 0, 1},     // surrogate
      {"\xF4\x90\x80\x80", 0, 1}, // above U+10FFFF
      {"\xF5\x80\x80\x80", 0, 0}, // no such lead
      {"\xE2\x82\x28", 0, 2},     // third byte not a continuation
      {"\xF0\x9F\x98", 0, 3},     // cut short
  };
  for (const Case& c : cases) {
    std::size_t broken_at = 99;
    EXPECT_EQ(utf8_sequence_length(c.bytes, &broken_at), c.length) << c.bytes;
    if (c.length == 0) {
      EXPECT_EQ(broken_at, c.broken_at) << c.bytes;
    }
  }
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_TRUE(is_valid_utf8("plain \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80 text"));
  EXPECT_FALSE(is_valid_utf8("text then \xC3"));
  EXPECT_FALSE(is_valid_utf8("\xED\xBF\xBF"));
}

} // namespace
} // namespace ostravel
