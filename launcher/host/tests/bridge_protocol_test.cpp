// The bridge's native side: calls as the page posts them, answered through the
// launcher's real configuration and command dispatcher, with a fake window.
#include "commands.hpp"
#include "shell/bridge_protocol.hpp"
#include "support/fake_shell.hpp"
#include "support/temp_dir.hpp"

#include <cstdlib>
#include <gtest/gtest.h>

namespace ostravel::shell {
namespace {

// One event handed to the endpoint's post callback. The payload is kept as its dumped text, and
// the defaulted equality lets a whole list of these be compared in one expectation.
struct Posted {
  std::string event;
  std::string payload;
  std::optional<std::string> target;
  friend bool operator==(const Posted&, const Posted&) = default;
};

// Holds what must outlast a single call: the managed state, the window, the page's listeners and
// the posted events. Effects of earlier calls in a test therefore stay visible to later ones.
class BridgeProtocolTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The last argument 1 replaces a value already in the environment, so the expected
    // `install_dir` is this test's own folder.
    setenv("OSTRAVEL_LAUNCHER_BASE_DIR", m_dir.path().c_str(), 1);
    auto context = build_shell_context();
    // A fatal failure in SetUp makes GoogleTest skip the test body, and it returns before the
    // empty result is dereferenced below.
    ASSERT_TRUE(context.has_value()) << context.error().message();
    m_context = std::move(*context);
    // The state is a shared pointer and the fixture keeps its own copy, through which a test reads
    // `running` after the commands have worked on it.
    ASSERT_TRUE(m_managed.manage<host::SharedLauncherState>(m_state));
  }
  void TearDown() override { unsetenv("OSTRAVEL_LAUNCHER_BASE_DIR"); }

  // Answers one call as if the page at `address` had posted `message`; `std::nullopt` stands for a
  // posted value that is not a string. The endpoint is rebuilt for each call from the current
  // members, so a test can change `m_handler` or `m_window.failure` between calls and the next
  // answer follows it.
  std::string answer(std::string_view address, std::optional<std::string_view> message) {
    const BridgeEndpoint endpoint{m_context,
                                  m_managed,
                                  m_handler,
                                  m_app,
                                  m_window,
                                  m_listeners,
                                  [this](std::string event, const nlohmann::json& payload,
                                         std::optional<std::string> target) {
                                    // The payload arrives as a reference, so it is turned into
                                    // text of its own here, to be compared after the call has
                                    // returned.
                                    m_posted.push_back(
                                        {std::move(event), payload.dump(), std::move(target)});
                                  }};
    return answer_page_call(endpoint, address, message);
  }

  testing::TempDir m_dir;
  ShellContext m_context;
  ManagedState m_managed;
  host::SharedLauncherState m_state = std::make_shared<host::LauncherState>();
  InvokeHandler m_handler = &host::dispatch_command;
  AppHandle m_app = std::make_shared<testing::RecordingApp>();
  testing::FakeWindow m_window;
  PageListeners m_listeners;
  std::vector<Posted> m_posted;
};

constexpr std::string_view kPage = "ostravel://app/index.html";

// Runs every row against one fixture, then checks the side effects of the whole table. A refused
// row must leave no trace in the window, the posted events or the launcher state, so a new row
// that succeeds may need the checks at the end changed too.
TEST_F(BridgeProtocolTest, EachCallGetsItsAnswer) {
  // `ordered_json` keeps the keys in the order written here, while plain `json` would sort them;
  // the answers are compared as text, so the order counts. `game_found` is false because nothing
  // has put the executable into the temporary folder.
  const std::string ui_state =
      nlohmann::ordered_json({{"install_dir", m_dir.path().string()},
                              {"manifest_url", default_linux_manifest_url()},
                              {"game_exe", "Ostravel.x86_64"},
                              {"running", false},
                              {"game_found", false},
                              {"game_running", false}})
          .dump();
  // Each row holds the page address, the posted message and the exact answer text. An operation
  // can be refused in three distinct ways: unknown (`window.fly`), known but not available
  // (`window.title`), and not allowed for the calling window (`window.hide`). The label "main" in
  // the last kind comes from the fake window.
  const struct {
    std::string_view address;
    std::optional<std::string_view> message;
    std::string answer;
  } cases[] = {
      // Well-formed host commands and shell operations.
      {kPage, R"({"cmd":"get_ui_state"})", R"({"ok":true,"value":)" + ui_state + "}"},
      {"ostravel://app/", R"({"cmd":"get_ui_state","args":7})",
       R"({"ok":true,"value":)" + ui_state + "}"},
      {kPage, R"({"cmd":"minimize_window","args":{}})", R"({"ok":true,"value":null})"},
      {kPage, R"({"cmd":"pause_patch"})",
       R"({"ok":false,"error":"No patch is currently running"})"},
      {kPage, R"({"cmd":"shell:event.listen","args":{"event":"patcher-log","id":3}})",
       R"({"ok":true,"value":null})"},
      {kPage,
       R"({"cmd":"shell:event.emit_to","args":{"target":"main","event":"a/b:c_d-e","payload":[1]}})",
       R"({"ok":true,"value":null})"},
      {kPage, R"({"cmd":"shell:window.start_dragging"})", R"({"ok":true,"value":null})"},
      // Unknown commands and operations.
      {kPage, R"({"cmd":"launch_game"})", R"({"ok":false,"error":"Unknown command: launch_game"})"},
      {kPage, R"({"cmd":"Get_Ui_State"})",
       R"({"ok":false,"error":"Unknown command: Get_Ui_State"})"},
      {kPage, R"({"cmd":"shell:window.fly"})",
       R"({"ok":false,"error":"Unknown shell operation: window.fly"})"},
      {kPage, R"({"cmd":"shell:window.title"})",
       R"({"ok":false,"error":"Shell operation window.title is not available"})"},
      // Bad arguments.
      {kPage, R"({"cmd":"start_patch","args":{}})",
       R"({"ok":false,"error":"Invalid arguments for start_patch: missing required key repair"})"},
      {kPage, R"({"cmd":"start_patch","args":{"repair":"yes"}})",
       R"({"ok":false,"error":"Invalid arguments for start_patch: repair must be a boolean"})"},
      {kPage, R"({"cmd":"start_patch","args":null})",
       R"({"ok":false,"error":"Invalid arguments for start_patch: missing required key repair"})"},
      {kPage, R"({"cmd":"shell:event.listen","args":{"event":"patcher-log"}})",
       R"({"ok":false,"error":"event.listen: missing required key id"})"},
      {kPage, R"({"cmd":"shell:event.unlisten","args":{"event":"patcher-log","id":1.5}})",
       R"({"ok":false,"error":"event.unlisten: id must be an integer"})"},
      {kPage, R"({"cmd":"shell:event.emit","args":[]})",
       R"({"ok":false,"error":"event.emit: missing required key event"})"},
      {kPage, R"({"cmd":"shell:event.emit","args":{"event":3}})",
       R"({"ok":false,"error":"event.emit: event must be a string"})"},
      {kPage, R"({"cmd":"shell:event.emit","args":{"event":"a b"}})",
       R"({"ok":false,"error":"Invalid event name: a b"})"},
      {kPage, R"({"cmd":"shell:event.emit","args":{"event":""}})",
       R"({"ok":false,"error":"Invalid event name: "})"},
      {kPage, R"({"cmd":"shell:event.emit_to","args":{"event":"x"}})",
       R"({"ok":false,"error":"event.emit_to: missing required key target"})"},
      // Missing grants.
      {kPage, R"({"cmd":"shell:window.set_title","args":{"title":"x"}})",
       R"({"ok":false,"error":"Shell operation window.set_title is not allowed for window main"})"},
      {kPage, R"({"cmd":"shell:window.hide"})",
       R"({"ok":false,"error":"Shell operation window.hide is not allowed for window main"})"},
      // Wrong page address.
      {"https://example.com/index.html", R"({"cmd":"get_ui_state"})",
       R"({"ok":false,"error":"Refused: the call did not come from the launcher page"})"},
      {"", R"({"cmd":"minimize_window"})",
       R"({"ok":false,"error":"Refused: the call did not come from the launcher page"})"},
      {"ostravel://apps/index.html", R"({"cmd":"shell:event.emit","args":{"event":"x"}})",
       R"({"ok":false,"error":"Refused: the call did not come from the launcher page"})"},
      // Messages that are not calls.
      {kPage, std::nullopt, R"({"ok":false,"error":"Malformed bridge message"})"},
      {kPage, "not json", R"({"ok":false,"error":"Malformed bridge message"})"},
      {kPage, R"(["get_ui_state"])", R"({"ok":false,"error":"Malformed bridge message"})"},
      {kPage, R"({"cmd":7})", R"({"ok":false,"error":"Malformed bridge message"})"},
      {kPage, R"({"args":{}})", R"({"ok":false,"error":"Malformed bridge message"})"},
  };
  // EXPECT rather than ASSERT, so one wrong answer does not hide the rows after it; the address
  // and message are printed to tell which row failed.
  for (const auto& c : cases)
    EXPECT_EQ(answer(c.address, c.message), c.answer)
        << c.address << " " << c.message.value_or("(not a string)");

  // Only the well-formed calls from the page had an effect.
  EXPECT_EQ(m_window.calls, (std::vector<std::string>{"minimize", "start_dragging"}));
  // Just the `emit_to` row gets through, with payload `[1]` and target "main". The `emit` rows
  // fail on their arguments, the event name or the page address, and so post nothing.
  EXPECT_EQ(m_posted, (std::vector<Posted>{{"a/b:c_d-e", "[1]", "main"}}));
  // The `listen` row with id 3 is still in force, as the later `unlisten` with id 1.5 was refused.
  EXPECT_TRUE(m_listeners.has_listener("patcher-log"));
  // `running` is guarded by this mutex. It must still be false because each `start_patch` row
  // fails on its arguments before a run could begin.
  const std::lock_guard lock(m_state->running_mutex);
  EXPECT_FALSE(m_state->running);
}

// Subscriptions are kept per id: an event has a listener until the last of its ids is gone.
TEST_F(BridgeProtocolTest, SubscriptionsFollowListenAndUnlisten) {
  const auto call = [&](std::string_view operation, int id) {
    // The pieces join into one call; `call("listen", 1)` posts
    // {"cmd":"shell:event.listen","args":{"event":"patcher-done","id":1}}.
    const std::string message = R"({"cmd":"shell:event.)" + std::string(operation) +
                                R"(","args":{"event":"patcher-done","id":)" + std::to_string(id) +
                                "}}";
    EXPECT_EQ(answer(kPage, message), R"({"ok":true,"value":null})");
  };
  call("listen", 1);
  call("listen", 2);
  call("unlisten", 1);
  // Id 1 is gone but id 2 still listens, so removing one subscription must not drop the whole
  // event.
  EXPECT_TRUE(m_listeners.has_listener("patcher-done"));
  call("unlisten", 2);
  call("unlisten", 9); // never subscribed: nothing to do
  EXPECT_FALSE(m_listeners.has_listener("patcher-done"));
  EXPECT_FALSE(m_listeners.has_listener("patcher-log"));
}

// A window's error text reaches the page unchanged by both routes, the shell operation
// `window.close` and the host command `close_window`.
TEST_F(BridgeProtocolTest, WindowErrorsAndFailedCommandsRejectTheCall) {
  m_window.failure = "The window is closed";
  EXPECT_EQ(answer(kPage, R"({"cmd":"shell:window.close"})"),
            R"({"ok":false,"error":"The window is closed"})");
  EXPECT_EQ(answer(kPage, R"({"cmd":"close_window"})"),
            R"({"ok":false,"error":"The window is closed"})");
  m_handler = nullptr; // a shell run without a dispatcher knows no host command
  EXPECT_EQ(answer(kPage, R"({"cmd":"get_ui_state"})"),
            R"({"ok":false,"error":"Unknown command: get_ui_state"})");
}

TEST(EventDeliveryTest, ScriptHandsTheEventToThePageListeners) {
  EXPECT_EQ(
      event_delivery_script("patcher-status", R"("Ready \u00e9")"),
      R"(window.__OSTRAVEL_IPC__ && window.__OSTRAVEL_IPC__.deliver("patcher-status", "Ready \u00e9");)");
}

} // namespace
} // namespace ostravel::shell
