// The host's Windows platform layer: the thread with an exact stack reservation.
#include "os/platform.hpp"

#include <gtest/gtest.h>
#include <thread>

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

namespace ostravel::host::os {
namespace {

TEST(WindowsPlatform, RunsTheBodyOnAThreadWithExactlyTheStackAsked) {
  constexpr std::size_t kStack = 8 * 1024 * 1024;
  std::thread::id body_thread;
  ULONG_PTR low = 0;
  ULONG_PTR high = 0;
  const auto result = run_on_thread_with_stack(kStack, [&] {
    body_thread = std::this_thread::get_id();
    ::GetCurrentThreadStackLimits(&low, &high);
  });
  ASSERT_TRUE(result) << result.error().chain();
  EXPECT_NE(body_thread, std::thread::id());
  EXPECT_NE(body_thread, std::this_thread::get_id());
  EXPECT_EQ(high - low, kStack);
}

} // namespace
} // namespace ostravel::host::os
