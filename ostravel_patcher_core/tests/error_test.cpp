/*
 * Checks how errors are chained and how they travel up through callers. Small helpers fail on
 * request, others forward the failure through OSTRAVEL_TRY or OSTRAVEL_TRY_ASSIGN, and the tests
 * compare the message that arrives at the top with the one that was put in.
 */
#include "ostravel/error.hpp"

#include <gtest/gtest.h>
#include <string>
#include <utility>

namespace ostravel {
namespace {

Result<void> fails_with(const char* message) {
  return fail(message);
}
Result<void> passes_through(const char* message) {
  OSTRAVEL_TRY(fails_with(message));
  return {};
}

Result<std::string> value_or_error(bool ok) {
  if (!ok)
    return fail("no value");
  return std::string("value");
}
// Two uses in one function: the hidden variables must not collide.
Result<std::size_t> total_length(bool first_ok, bool second_ok) {
  OSTRAVEL_TRY_ASSIGN(const std::string first, value_or_error(first_ok));
  OSTRAVEL_TRY_ASSIGN(auto second, value_or_error(second_ok));
  return first.size() + second.size();
}

TEST(Error, ChainKeepsCausesBehindTheTopLevelMessage) {
  const Error error =
      Error::wrap("Manifest JSON was invalid", Error::wrap("parse error", Error("line 3")));
  EXPECT_EQ(error.message(), "Manifest JSON was invalid");
  ASSERT_NE(error.cause(), nullptr);
  EXPECT_EQ(error.cause()->message(), "parse error");
  EXPECT_EQ(error.chain(), "Manifest JSON was invalid: parse error: line 3");
  EXPECT_EQ(Error("alone").cause(), nullptr);

  const auto result = passes_through("boom");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "boom");
}

TEST(Error, TryAssignTakesTheValueOrReturnsTheError) {
  EXPECT_EQ(total_length(true, true), 10u);
  // In the second pair the first value has already been taken when the second call fails, so the
  // macro must still leave the function early with that error.
  for (const auto& [first_ok, second_ok] : {std::pair{false, true}, std::pair{true, false}}) {
    const auto result = total_length(first_ok, second_ok);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "no value");
  }
}

} // namespace
} // namespace ostravel
