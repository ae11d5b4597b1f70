#include "ostravel/error.hpp"

#include <gtest/gtest.h>

namespace ostravel {
namespace {

Result<void> fails_with(const char* message) { return fail(message); }
Result<void> passes_through(const char* message) {
  OSTRAVEL_TRY(fails_with(message));
  return {};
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

} // namespace
} // namespace ostravel
