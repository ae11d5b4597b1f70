// Reading the answer to a request for byte ranges: one range, or several as
// multipart/byteranges, whose parts are read by the length their headers give.
#include "net/byteranges.hpp"

#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace ostravel::net {
namespace {

// The boundary has to stay the same as the one written out in part() and in the bodies below.
const std::string kType = "multipart/byteranges; boundary=XYZ";

// Builds one part with the CRLF that belongs to the delimiter before it. Nothing follows the
// bytes, so the next part or the closing delimiter has to bring its own CRLF.
std::string part(const std::string& range, const std::string& bytes) {
  return "\r\n--XYZ\r\nContent-Type: application/octet-stream\r\nContent-Range: bytes " + range +
         "\r\n\r\n" + bytes;
}

TEST(ByteRanges, AnswersSplitIntoTheirParts) {
  struct Case {
    const char* what;
    // nullopt stands for a header the answer did not have.
    std::optional<std::string> type;
    std::optional<std::string> range;
    std::string body;
    std::vector<std::pair<ByteRange, std::string>> parts; // empty: an error
    // Only a piece of the expected message, looked up with find. An error row needs it filled in,
    // because an empty string is found in every message.
    std::string error = {};
  };
  // Part bytes that look like a boundary are data all the same.
  const std::string tricky = "\r\n--XYZ--\r\n";
  // Ranges include both ends: 10-13 is four bytes, and 5-15 is eleven, just the length of tricky.
  // In the row that runs on, 0-2 takes "abc", so the "d" stands where the next delimiter is due.
  const Case cases[] = {
      {"one range", std::nullopt, "bytes 10-13/100", "abcd", {{{10, 13}, "abcd"}}},
      {"two parts",
       kType,
       std::nullopt,
       "preamble" + part("0-2/50", "abc") + part("40-49/50", "0123456789") + "\r\n--XYZ--\r\n",
       {{{0, 2}, "abc"}, {{40, 49}, "0123456789"}}},
      {"a quoted boundary, a boundary-like body",
       "Multipart/ByteRanges; boundary=\"XYZ\"",
       std::nullopt,
       part("5-15/20", tricky) + "\r\n--XYZ--",
       {{{5, 15}, tricky}}},
      {"no headers that tell",
       std::nullopt,
       std::nullopt,
       "abcd",
       {},
       "neither a Content-Range nor a multipart/byteranges type"},
      {"a short single answer",
       std::nullopt,
       "bytes 10-13/100",
       "abc",
       {},
       "holds 3 bytes, not the 4"},
      {"an unknown size", std::nullopt, "bytes 10-13/*", "abcd", {}, "is not one"},
      {"no boundary given",
       "multipart/byteranges",
       std::nullopt,
       part("0-2/50", "abc"),
       {},
       "no usable boundary"},
      {"a part cut short", kType, std::nullopt, part("0-9/50", "abc"), {}, "part 1 ends before"},
      {"a part without its range",
       kType,
       std::nullopt,
       "\r\n--XYZ\r\nContent-Type: text/plain\r\n\r\nabc\r\n--XYZ--",
       {},
       "part 1 has no Content-Range"},
      {"a part that runs on",
       kType,
       std::nullopt,
       part("0-2/50", "abcd") + "\r\n--XYZ--",
       {},
       "part 1 is not followed by a boundary"},
      {"no closing boundary",
       kType,
       std::nullopt,
       part("0-2/50", "abc") + "\r\n--XYZ",
       {},
       "does not end with its closing boundary"},
      {"no part at all", kType, std::nullopt, "\r\n--XYZ--\r\n", {}, "has no part"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto parts = split_byteranges(c.type, c.range, c.body);
    if (c.parts.empty()) {
      ASSERT_FALSE(parts);
      EXPECT_NE(parts.error().message().find(c.error), std::string::npos)
          << parts.error().message();
      continue;
    }
    ASSERT_TRUE(parts) << parts.error().message();
    // Has to stop the test on a mismatch, since the loop indexes the result by the expected count.
    ASSERT_EQ(parts->size(), c.parts.size());
    for (std::size_t i = 0; i < c.parts.size(); ++i) {
      EXPECT_EQ((*parts)[i].where.range, c.parts[i].first);
      EXPECT_EQ((*parts)[i].bytes, c.parts[i].second);
    }
  }
  // The value comes without a "bytes=" prefix, and the ranges are joined by a bare comma.
  EXPECT_EQ(range_header_value(std::vector<ByteRange>{{0, 9}, {20, 29}}), "0-9,20-29");
}

} // namespace
} // namespace ostravel::net
