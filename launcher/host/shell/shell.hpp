// The window shell as the host sees it: the application handle, the calling
// window and the managed state. Commands and tasks use only these interfaces,
// so they run against a fake shell in tests and against GTK and WebKitGTK in
// the launcher (shell/gtk_shell.hpp).
#pragma once

#include "ostravel/error.hpp"

#include <any>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>

namespace ostravel::shell {

// The application handle. Shared by the shell, the commands and the worker tasks;
// it outlives every window.
class App {
public:
  virtual ~App() = default;

  // Emits `event` with `payload` to every listener in every window. Any thread may
  // call it; delivery happens later on the main thread. A failed emission is
  // ignored.
  virtual void emit(std::string_view event, const nlohmann::json& payload) = 0;

  // The per-user application data folder named after the application identifier.
  // Error when the system has no such place. Any thread.
  [[nodiscard]] virtual Result<std::filesystem::path> app_data_dir() const = 0;

  // Tells the player that long work has ended with a desktop notification (`title`, then
  // `body`), unless a window of the application is focused and not minimized: there they
  // see it already. Sent later, on the main thread; nothing happens where the desktop
  // takes no notifications. Any thread.
  virtual void notify_if_unseen(const std::string& title, const std::string& body) = 0;

  // Opens `folder` with the desktop's default application for folders. Error: why the
  // desktop could not. Main thread.
  [[nodiscard]] virtual Result<void> open_folder(const std::filesystem::path& folder) = 0;
};
using AppHandle = std::shared_ptr<App>;

// The window whose page made a call. Main thread only.
class Window {
public:
  virtual ~Window() = default;

  [[nodiscard]] virtual const std::string& label() const = 0;
  [[nodiscard]] virtual Result<void> minimize() = 0;
  // A close request, handled as if the user had closed the window.
  [[nodiscard]] virtual Result<void> close() = 0;
  // Hands the window to the system's interactive move, following the pointer
  // from the last primary-button press until the button is released.
  [[nodiscard]] virtual Result<void> start_dragging() = 0;
};

// Values registered once, by type, that commands receive from the shell.
class ManagedState {
public:
  // Registers `value`; false (nothing changed) when a value of its type is
  // already registered.
  // NOLINTNEXTLINE(performance-unnecessary-value-param): moved in; the check misses try_emplace
  template <class T> [[nodiscard]] bool manage(T value) {
    return m_values.try_emplace(std::type_index(typeid(T)), std::move(value)).second;
  }
  // The registered value of type T, or null.
  template <class T> [[nodiscard]] const T* get() const {
    const auto it = m_values.find(std::type_index(typeid(T)));
    return it == m_values.end() ? nullptr : std::any_cast<T>(&it->second);
  }

private:
  std::map<std::type_index, std::any> m_values;
};

// One call of a host command from a page.
struct Invocation {
  std::string_view command;
  const nlohmann::json& args; // the call's argument object (an empty object when none)
  const AppHandle& app;
  const ManagedState& state;
  Window& window;
};

// A command's outcome: its JSON result (members in the order given), or the error
// text that rejects the call.
using CommandResult = std::expected<nlohmann::ordered_json, std::string>;

// The host's command dispatcher: nullopt when the name is none of the host's, so
// the bridge answers with its own "unknown command" error. Called on the main thread.
using InvokeHandler = std::function<std::optional<CommandResult>(const Invocation&)>;

} // namespace ostravel::shell
