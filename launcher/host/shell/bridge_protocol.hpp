// The native side of the page bridge (shell/bridge.js), free of GTK: what a call
// from a page may be, who may make it, and how it is answered.
//
// A call is JSON text {"cmd": <name>, "args": <value>} posted by a page. A name that
// starts with "shell:" is a shell operation, checked against the calling window's
// capability; any other name goes to the host's command dispatcher. Every call is
// answered with JSON text: {"ok":true,"value":<result>} or {"ok":false,"error":<text>}.
//
// Main thread only, like the windows it acts on.
#pragma once

#include "shell/context.hpp"
#include "shell/shell.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace ostravel::shell {

// The origin of the compiled-in page; calls from any other address are refused.
inline constexpr std::string_view kPageOrigin = "ostravel://app/";

// The events a page has subscribed to, by event name and the page's listener id.
// A new document starts with none.
class PageListeners {
public:
  void listen(std::string_view event, std::int64_t id) { m_ids[std::string(event)].insert(id); }
  void unlisten(std::string_view event, std::int64_t id);
  void clear() { m_ids.clear(); }
  [[nodiscard]] bool has_listener(std::string_view event) const;

private:
  std::map<std::string, std::set<std::int64_t>, std::less<>> m_ids;
};

// Queues `event` with `payload` for every window, or for the window labelled `target`.
using PostEvent = std::function<void(std::string event, const nlohmann::json& payload,
                                     std::optional<std::string> target)>;

// Everything a call can reach: the shell's configuration and managed state, the
// host's dispatcher, and the calling window with its subscriptions.
struct BridgeEndpoint {
  const ShellContext& context;
  const ManagedState& state;
  const InvokeHandler& handler;
  const AppHandle& app;
  Window& window;
  PageListeners& listeners;
  PostEvent post_event;
};

// Answers one call. `page_address` is the address of the document that made it
// (empty when unknown); `message` is the posted value when it was a string,
// nullopt otherwise. Errors, as the answer's "error" text:
//   "Refused: the call did not come from the launcher page"
//   "Malformed bridge message"
//   "Unknown command: <name>"
//   the dispatcher's own error texts for host commands
//   "Unknown shell operation: <op>", "Shell operation <op> is not allowed for window <label>"
//   "<op>: missing required key <key>", "<op>: <key> must be a string",
//   "<op>: id must be an integer", "Invalid event name: <name>"
//   "Shell operation <op> is not available" (granted, but not one this shell carries out)
//   the window's own error texts for dragging, minimizing and closing
[[nodiscard]] std::string answer_page_call(const BridgeEndpoint& endpoint,
                                           std::string_view page_address,
                                           std::optional<std::string_view> message);

// The script that hands `payload_json` (ASCII JSON text) to the page's listeners of `event`.
[[nodiscard]] std::string event_delivery_script(std::string_view event,
                                                std::string_view payload_json);

} // namespace ostravel::shell
