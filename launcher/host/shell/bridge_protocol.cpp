/*
 * Answers calls posted by the page and builds the script that carries events back to it. A call
 * passes through the origin check, the JSON shape check and then a split by name: shell operations
 * go through the permission check to the window, the listeners or the event queue, and other names
 * go to the host's handler. Failures travel as error texts and become an answer in one place, so
 * the page gets a reply in either case.
 */
#include "shell/bridge_protocol.hpp"

#include <utility>

namespace ostravel::shell {

namespace {

constexpr std::string_view kShellPrefix = "shell:";

bool is_ascii_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Letters, digits and - / : _ are allowed and an empty name is refused: "patch:progress" passes,
// "patch.progress" fails on the dot.
bool is_valid_event_name(std::string_view name) {
  if (name.empty())
    return false;
  for (const char c : name)
    if (!(is_ascii_alnum(c) || c == '-' || c == '/' || c == ':' || c == '_'))
      return false;
  return true;
}

// The arguments of one shell operation, read with the operation's name in every error.
class OperationArgs {
public:
  // Keeps a view and a reference, not copies, so both arguments must outlive this object.
  OperationArgs(std::string_view operation, const nlohmann::json& args)
      : m_operation(operation), m_args(args) {}

  [[nodiscard]] Result<std::string> text(const char* key) const {
    if (!m_args.is_object() || !m_args.contains(key))
      return fail(std::string(m_operation) + ": missing required key " + key);
    if (!m_args.at(key).is_string())
      return fail(std::string(m_operation) + ": " + key + " must be a string");
    return m_args.at(key).get<std::string>();
  }

  [[nodiscard]] Result<std::string> event() const {
    auto name = text("event");
    if (name && !is_valid_event_name(*name))
      return fail("Invalid event name: " + *name);
    return name;
  }

  [[nodiscard]] Result<std::int64_t> id() const {
    if (!m_args.is_object() || !m_args.contains("id"))
      return fail(std::string(m_operation) + ": missing required key id");
    if (!m_args.at("id").is_number_integer())
      return fail(std::string(m_operation) + ": id must be an integer");
    return m_args.at("id").get<std::int64_t>();
  }

  // A missing payload reads as null rather than an error, so an event can be emitted without data.
  [[nodiscard]] nlohmann::json payload() const {
    return m_args.is_object() && m_args.contains("payload") ? m_args.at("payload")
                                                            : nlohmann::json();
  }

private:
  std::string_view m_operation;
  const nlohmann::json& m_args;
};

Result<nlohmann::json> run_shell_operation(const BridgeEndpoint& endpoint,
                                           std::string_view operation,
                                           const nlohmann::json& raw_args) {
  // Permission comes before the arguments are read, so a refused operation reports the refusal
  // even when its arguments are malformed too.
  OSTRAVEL_TRY(check_shell_permission(endpoint.context, endpoint.window.label(), operation));
  const OperationArgs args(operation, raw_args);

  if (operation == "event.listen" || operation == "event.unlisten") {
    OSTRAVEL_TRY_ASSIGN(const auto event, args.event());
    OSTRAVEL_TRY_ASSIGN(const auto id, args.id());
    if (operation == "event.listen")
      endpoint.listeners.listen(event, id);
    else
      endpoint.listeners.unlisten(event, id);
    return nlohmann::json();
  }
  if (operation == "event.emit") {
    OSTRAVEL_TRY_ASSIGN(auto event, args.event());
    endpoint.post_event(std::move(event), args.payload(), std::nullopt);
    return nlohmann::json();
  }
  if (operation == "event.emit_to") {
    OSTRAVEL_TRY_ASSIGN(auto target, args.text("target"));
    OSTRAVEL_TRY_ASSIGN(auto event, args.event());
    endpoint.post_event(std::move(event), args.payload(), std::move(target));
    return nlohmann::json();
  }
  // This preset error survives for an operation that is granted but has no branch below, such as
  // "window.title".
  Result<void> done = fail("Shell operation " + std::string(operation) + " is not available");
  if (operation == "window.start_dragging")
    done = endpoint.window.start_dragging();
  else if (operation == "window.minimize")
    done = endpoint.window.minimize();
  else if (operation == "window.close")
    done = endpoint.window.close();
  OSTRAVEL_TRY(std::move(done));
  return nlohmann::json();
}

// The answer's value or error, before it is written as text.
std::expected<nlohmann::ordered_json, std::string>
outcome_of_call(const BridgeEndpoint& endpoint, std::string_view page_address,
                std::optional<std::string_view> message) {
  if (!page_address.starts_with(kPageOrigin))
    return std::unexpected(std::string("Refused: the call did not come from the launcher page"));
  if (!message)
    return std::unexpected(std::string("Malformed bridge message"));
  // With exceptions switched off, bad JSON comes back as a discarded value, which the next test
  // turns into an error.
  const auto call = nlohmann::json::parse(*message, nullptr, false);
  if (call.is_discarded() || !call.is_object() || !call.contains("cmd") ||
      !call.at("cmd").is_string())
    return std::unexpected(std::string("Malformed bridge message"));

  const auto command = call.at("cmd").get<std::string>();
  const nlohmann::json args = call.contains("args") ? call.at("args") : nlohmann::json::object();
  // "shell:window.close" runs as "window.close"; the view passed on points into `command`, which
  // lives until the call returns.
  if (command.starts_with(kShellPrefix)) {
    auto result =
        run_shell_operation(endpoint, std::string_view(command).substr(kShellPrefix.size()), args);
    if (!result)
      return std::unexpected(result.error().message());
    return nlohmann::ordered_json(*result);
  }
  std::optional<CommandResult> result;
  if (endpoint.handler) {
    const Invocation invocation{command, args, endpoint.app, endpoint.state, endpoint.window};
    result = endpoint.handler(invocation);
  }
  // Empty both when no handler is installed and when the handler does not know the name.
  if (!result)
    return std::unexpected("Unknown command: " + command);
  return std::move(*result);
}

} // namespace

void PageListeners::unlisten(std::string_view event, std::int64_t id) {
  // Looks up without creating an entry. The set may stay behind empty, which is why has_listener
  // also tests for emptiness.
  if (const auto it = m_ids.find(event); it != m_ids.end())
    it->second.erase(id);
}

bool PageListeners::has_listener(std::string_view event) const {
  const auto it = m_ids.find(event);
  return it != m_ids.end() && !it->second.empty();
}

std::string answer_page_call(const BridgeEndpoint& endpoint, std::string_view page_address,
                             std::optional<std::string_view> message) {
  auto outcome = outcome_of_call(endpoint, page_address, message);
  nlohmann::ordered_json answer;
  // A list of pairs that start with a string becomes a JSON object; a call without a value gives
  // {"ok":true,"value":null}.
  if (outcome)
    answer = {{"ok", true}, {"value", std::move(*outcome)}};
  else
    answer = {{"ok", false}, {"error", std::move(outcome.error())}};
  // Invalid UTF-8 in a result or error text is written as the replacement character; the default
  // handler would throw and leave the call unanswered.
  return answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The leading test makes the script do nothing in a document without the bridge. The event name is
// quoted here, the payload goes in as it stands: "log" with {"n":1} ends in deliver("log",
// {"n":1}).
std::string event_delivery_script(std::string_view event, std::string_view payload_json) {
  // Both texts are plain ASCII JSON, so they are valid script literals.
  return "window.__OSTRAVEL_IPC__ && window.__OSTRAVEL_IPC__.deliver(" +
         nlohmann::json(std::string(event)).dump() + ", " + std::string(payload_json) + ");";
}

} // namespace ostravel::shell
