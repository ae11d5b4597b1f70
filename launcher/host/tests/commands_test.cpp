/*
 * Exercises the host's commands and the rules for starting, pausing and closing around a patch,
 * with a recording application and a fake window in place of real ones. Tests either send a named
 * command through the fixture's `call`, as the page would, or call `start_patch`, `pause_patch`
 * and `close_after_patch` directly. Both routes work on one shared launcher state, so a run
 * started directly is seen by a command sent through the dispatcher. `HeldPatch` replaces the
 * patch itself and lets the test decide when a run ends; a run that was accepted has to be
 * released before its test returns.
 */
#include "commands.hpp"
#include "support/fake_shell.hpp"
#include "support/temp_dir.hpp"

#include <cstdlib>
#include <future>
#include <gtest/gtest.h>
#include <mutex>

namespace ostravel::host {
namespace {

using testing::FakeWindow;
using testing::RecordingApp;
using testing::TempDir;

// Points the base directory at a temporary folder for the test's lifetime.
class BaseDirFixture : public ::testing::Test {
protected:
  void SetUp() override { setenv("OSTRAVEL_LAUNCHER_BASE_DIR", m_dir.path().c_str(), 1); }
  void TearDown() override { unsetenv("OSTRAVEL_LAUNCHER_BASE_DIR"); }

  // Dispatches one command and unwraps the outer of two results: the outer one is empty when the
  // name is not a host command, the inner one is the command's value or error text. An
  // undispatched name fails the test and becomes an error here, so the caller never reads an empty
  // optional.
  shell::CommandResult call(std::string_view name,
                            const nlohmann::json& args = nlohmann::json::object()) {
    const shell::Invocation invocation{name, args, m_app, m_managed, m_window};
    auto result = dispatch_command(invocation);
    EXPECT_TRUE(result.has_value()) << name << " was not dispatched";
    return result.value_or(std::unexpected(std::string("not dispatched")));
  }

  // Takes the mutex because a patch body clears the flag from another thread.
  bool running() {
    const std::lock_guard lock(m_state->running_mutex);
    return m_state->running;
  }

  TempDir m_dir;
  std::shared_ptr<RecordingApp> m_recorder = std::make_shared<RecordingApp>();
  // The same object as `m_recorder`: the code under test gets it as the general handle, the tests
  // read the recordings through the other.
  shell::AppHandle m_app = m_recorder;
  SharedLauncherState m_state = std::make_shared<LauncherState>();
  // Members are initialised in the order they are declared, so this has to stay below `m_state`,
  // which the lambda registers.
  shell::ManagedState m_managed = [this] {
    shell::ManagedState managed;
    EXPECT_TRUE(managed.manage<SharedLauncherState>(m_state));
    return managed;
  }();
  FakeWindow m_window;
};

using DispatcherTest = BaseDirFixture;

// Names must match exactly: a capital letter or a trailing space is enough to leave a call
// unhandled. That shows as an empty outer result, which is why the dispatcher is called directly
// instead of through `call`.
TEST_F(DispatcherTest, NamesOutsideTheNineAreNotHandled) {
  for (const auto* name : {"", "Get_Ui_State", "get_ui_state ", "GET_UI_STATE", "launch_game",
                           "shell:window.minimize", "unknown"}) {
    const nlohmann::json args = nlohmann::json::object();
    const shell::Invocation invocation{name, args, m_app, m_managed, m_window};
    EXPECT_FALSE(dispatch_command(invocation).has_value()) << name;
  }
  EXPECT_TRUE(m_window.calls.empty());
}

TEST_F(DispatcherTest, StartPatchArgumentErrorsRunNothing) {
  // Braced pairs such as `{{"Repair", true}}` build a JSON object, hence the explicit `array` for
  // the list case. The key is case-sensitive, and neither 1 nor "true" is converted to a boolean.
  // A null counts as a value of the wrong type, not as a missing key.
  const struct {
    nlohmann::json args;
    std::string error;
  } cases[] = {
      {nlohmann::json::object(), "Invalid arguments for start_patch: missing required key repair"},
      {{{"Repair", true}}, "Invalid arguments for start_patch: missing required key repair"},
      {{{"repair", "true"}}, "Invalid arguments for start_patch: repair must be a boolean"},
      {{{"repair", 1}}, "Invalid arguments for start_patch: repair must be a boolean"},
      {{{"repair", nullptr}}, "Invalid arguments for start_patch: repair must be a boolean"},
      {nlohmann::json::array({true}),
       "Invalid arguments for start_patch: arguments must be an object"},
      {nlohmann::json("repair"), "Invalid arguments for start_patch: arguments must be an object"},
  };
  for (const auto& c : cases) {
    const auto result = call("start_patch", c.args);
    ASSERT_FALSE(result.has_value()) << c.args.dump();
    EXPECT_EQ(result.error(), c.error) << c.args.dump();
  }
  EXPECT_FALSE(running());
  EXPECT_TRUE(m_recorder->emissions().empty());
}

// Both names are recognised, so the outer result has a value, but the command inside fails because
// no state was registered. The invocation is built by hand, since `call` would pass the fixture's
// filled state.
TEST_F(DispatcherTest, StateCommandsWithoutManagedStateAreRejected) {
  const shell::ManagedState empty;
  const nlohmann::json args = {{"repair", false}};
  for (const auto* name : {"start_patch", "pause_patch"}) {
    const shell::Invocation invocation{name, args, m_app, empty, m_window};
    const auto result = dispatch_command(invocation);
    ASSERT_TRUE(result.has_value());
    // NOLINTBEGIN(bugprone-unchecked-optional-access): the ASSERT above checks it
    ASSERT_FALSE(result->has_value());
    EXPECT_EQ(result->error(), "State not managed: LauncherState");
    // NOLINTEND(bugprone-unchecked-optional-access)
  }
  EXPECT_FALSE(running());
}

// Compares dumped text, so the order of the keys is checked along with their values. The three
// calls share one fixture and differ only in what the test changes in between, which shows that
// the answer is worked out anew for each call.
TEST_F(DispatcherTest, UiStateNamesTheBaseDirectoryInOrder) {
  const auto expected = [&](bool running, bool game_found) {
    return nlohmann::ordered_json({{"install_dir", m_dir.path().string()},
                                   {"manifest_url", default_linux_manifest_url()},
                                   {"game_exe", "Ostravel.x86_64"},
                                   {"running", running},
                                   {"game_found", game_found},
                                   {"game_running", false}})
        .dump();
  };
  const auto result = call("get_ui_state");
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->dump(), expected(false, false));

  // Play has a game to start once the executable is there.
  testing::write_file(m_dir / "Ostravel.x86_64", "#!/bin/sh\n");
  const auto installed = call("get_ui_state");
  ASSERT_TRUE(installed.has_value()) << installed.error();
  EXPECT_EQ(installed->dump(), expected(false, true));

  // A page loaded again during a patch learns that it runs.
  {
    // The inner block gives the mutex back before the next command runs; a `std::mutex` must not
    // be locked again by the thread that holds it.
    const std::lock_guard lock(m_state->running_mutex);
    m_state->running = true;
  }
  const auto during_patch = call("get_ui_state");
  ASSERT_TRUE(during_patch.has_value()) << during_patch.error();
  EXPECT_EQ(during_patch->dump(), expected(true, true));
}

// Open Folder goes to the desktop's handler for folders; the page's own log lines go to
// the support log, and only a text is accepted.
TEST_F(DispatcherTest, OpenFolderAndPageLogLines) {
  const auto opened = call("open_install_folder_cmd");
  ASSERT_TRUE(opened.has_value()) << opened.error();
  EXPECT_EQ(m_recorder->opened_folders(), std::vector<std::filesystem::path>{m_dir.path()});

  EXPECT_TRUE(call("write_log", {{"text", "Game launched."}}).has_value());
  // A missing text, a number and a bare string instead of an object all give the same message,
  // unlike `start_patch`, which tells these cases apart.
  for (const auto& args : {nlohmann::json::object(), nlohmann::json({{"text", 7}}),
                           nlohmann::json("Game launched.")}) {
    const auto refused = call("write_log", args);
    ASSERT_FALSE(refused.has_value()) << args.dump();
    EXPECT_EQ(refused.error(), "Invalid arguments for write_log: text must be a string");
  }
}

// Only start_patch reads its arguments; the others take whatever the page sends.
TEST_F(DispatcherTest, CommandsWithoutArgumentsIgnoreAnyArgumentValue) {
  const nlohmann::json values[] = {
      nullptr, 42, "x", nlohmann::json::array({1}), {{"repair", true}}};
  for (const auto& args : values) {
    for (const auto* name :
         {"get_ui_state", "minimize_window", "close_window", "start_window_drag"}) {
      const auto result = call(name, args);
      // GoogleTest evaluates the streamed message only when the check fails, so `error()` is not
      // called on a result that holds a value.
      EXPECT_TRUE(result.has_value()) << name << " " << args.dump() << ": " << result.error();
    }
    const auto paused = call("pause_patch", args);
    ASSERT_FALSE(paused.has_value());
    EXPECT_EQ(paused.error(), "No patch is currently running") << args.dump();
  }
  // Three of the commands reach the window for each value; `get_ui_state` and the refused
  // `pause_patch` do not. With five values that makes 15 calls.
  EXPECT_EQ(m_window.calls.size(), 3u * std::size(values));
}

// Success gives the page a JSON null, and a window's failure comes back as the command's error
// with its text unchanged.
TEST_F(DispatcherTest, WindowCommandsActOnTheCallingWindow) {
  for (const auto* name : {"minimize_window", "close_window", "start_window_drag"}) {
    const auto result = call(name);
    ASSERT_TRUE(result.has_value()) << name;
    EXPECT_TRUE(result->is_null());
  }
  EXPECT_EQ(m_window.calls, (std::vector<std::string>{"minimize", "close", "start_dragging"}));

  m_window.failure = "The window is closed";
  const auto failed = call("minimize_window");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "The window is closed");
}

TEST_F(DispatcherTest, PauseWithoutARunIsRefused) {
  const auto result = call("pause_patch");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "No patch is currently running");
  // The refusal must leave the flag alone, as there is no run for the request to act on.
  EXPECT_FALSE(m_state->pause_flag->is_requested());
}

// A patch body that stays running until released, then ends like the real task.
class HeldPatch {
public:
  // The returned body captures `this`, so the object has to outlive the run. One object serves one
  // run: a promise can be set only once and gives out its future only once.
  PatchTaskBody body() {
    return [this](const shell::AppHandle&, std::filesystem::path base_dir, const PatcherConfig&,
                  bool repair, const SharedPauseFlag& pause, const SharedLauncherState& state) {
      // Notes the pause flag at the very start of the run, which shows whether a request from an
      // earlier run was still pending.
      m_started.set_value(Start{std::move(base_dir), repair, pause->is_requested()});
      m_release.get_future().wait();
      {
        // Cleared before `m_finished` is set, so once `release_and_wait` returns the test is sure
        // to see `running` as false.
        const std::lock_guard lock(state->running_mutex);
        state->running = false;
      }
      m_finished.set_value();
    };
  }
  struct Start {
    std::filesystem::path base_dir;
    bool repair = false;
    bool paused_at_start = false;
  };
  // Blocks until the body has begun, so it must not be called for a start that was refused: that
  // body never runs and the wait would not end.
  Start started() { return m_started.get_future().get(); }
  void release_and_wait() {
    m_release.set_value();
    m_finished.get_future().wait();
  }

private:
  std::promise<Start> m_started;
  std::promise<void> m_release;
  std::promise<void> m_finished;
};

using PatchGuardTest = BaseDirFixture;

// Follows one shared state through a run, a refused second start, the end of the run and a new
// run. The order matters, because the pause request made in the first run is what the last start
// has to clear.
TEST_F(PatchGuardTest, OnePatchAtATimeAndPauseOnlyWhileRunning) {
  HeldPatch first;
  ASSERT_TRUE(start_patch(m_app, m_state, true, first.body()));
  const auto start = first.started();
  EXPECT_TRUE(start.repair);
  EXPECT_EQ(start.base_dir, m_dir.path());
  EXPECT_TRUE(running());

  // Two pause requests during one run both succeed.
  ASSERT_TRUE(pause_patch(m_state));
  ASSERT_TRUE(pause_patch(m_state));
  EXPECT_TRUE(m_state->pause_flag->is_requested());

  // A second start is refused and does not disturb the running patch's pause request.
  HeldPatch refused;
  const auto second = start_patch(m_app, m_state, false, refused.body());
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message(), "Patcher is already running");
  // A start that cleared the flag before checking `running` would lose the player's pause request
  // here.
  EXPECT_TRUE(m_state->pause_flag->is_requested());
  EXPECT_TRUE(running());

  first.release_and_wait();
  EXPECT_FALSE(running());
  // The pause flag is still raised from the first run, yet the request is refused: `running`
  // decides, not the flag.
  const auto late_pause = pause_patch(m_state);
  ASSERT_FALSE(late_pause.has_value());
  EXPECT_EQ(late_pause.error().message(), "No patch is currently running");

  // The next accepted start clears the earlier pause request before its run begins.
  HeldPatch next;
  ASSERT_TRUE(start_patch(m_app, m_state, false, next.body()));
  const auto next_start = next.started();
  EXPECT_FALSE(next_start.paused_at_start);
  EXPECT_FALSE(next_start.repair);
  next.release_and_wait();
  EXPECT_FALSE(running());
}

// Closing the window during a patch pauses it and lets the window go only once the patch
// task has ended; with no patch the window goes at once.
TEST_F(PatchGuardTest, CloseWaitsForThePatchToPause) {
  std::promise<void> closed;
  // The callback may come from another thread, so the test waits for it before going on; the
  // promise captured by reference is a local variable.
  close_after_patch(m_app, m_state, [&closed] { closed.set_value(); });
  closed.get_future().wait();
  EXPECT_FALSE(m_state->pause_flag->is_requested());

  HeldPatch held;
  ASSERT_TRUE(start_patch(m_app, m_state, false, held.body()));
  held.started();
  // Owned by the waiting thread too, which may still be returning from `set_value`.
  const auto closed_after = std::make_shared<std::promise<void>>();
  // The future is taken before the promise is handed over, so the test can wait on it whenever the
  // callback runs.
  auto closing = closed_after->get_future();
  close_after_patch(m_app, m_state, [closed_after] { closed_after->set_value(); });
  // Checked straight after the call, so the pause must be requested before `close_after_patch`
  // returns and not later by the waiting thread.
  EXPECT_TRUE(m_state->pause_flag->is_requested());
  // The patch is still held, so a timeout is the expected result: the window has not been let go
  // within 100 ms.
  EXPECT_EQ(closing.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  held.release_and_wait();
  closing.wait();
  EXPECT_EQ(m_recorder->emissions().back(),
            (testing::Emission{"patcher-status", "Pausing the patch before closing..."}));
}

TEST_F(PatchGuardTest, PauseThroughTheDispatcherWhileRunning) {
  HeldPatch held;
  ASSERT_TRUE(start_patch(m_app, m_state, false, held.body()));
  held.started();
  const auto paused = call("pause_patch");
  ASSERT_TRUE(paused.has_value()) << paused.error();
  EXPECT_TRUE(paused->is_null());
  // A pause is only a request. The run counts as running until its body ends, so a start in
  // between is still refused.
  const auto refused = call("start_patch", {{"repair", false}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Patcher is already running");
  // The body uses `held` through a captured pointer and has to finish before `held` goes out of
  // scope.
  held.release_and_wait();
}

} // namespace
} // namespace ostravel::host
