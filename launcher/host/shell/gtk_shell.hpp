// The window shell on GTK 3 and WebKitGTK 4.1: one frameless transparent window per
// configured window record, each a web view on the compiled-in page (served from
// the ostravel://app/ scheme) with the injected bridge, per-window permissions and
// application-wide events.
#pragma once

#include "shell/context.hpp"
#include "shell/shell.hpp"

#include <functional>
#include <utility>

namespace ostravel::shell {

// What happens when the player closes a window: the handler gets the application and a
// `close` to call (from any thread, any number of times) once the window may go.
using CloseHandler = std::function<void(const AppHandle& app, std::function<void()> close)>;

// The application builder. Main thread only; run() once.
class ShellBuilder {
public:
  // Registers one managed value per type; false when the type is already registered.
  template <class T> [[nodiscard]] bool manage(T value) { return m_state.manage(std::move(value)); }
  // The handler of every host command (every call whose name is not a shell operation).
  void invoke_handler(InvokeHandler handler) { m_handler = std::move(handler); }
  // Decides when a window the player closes goes; without one it goes at once.
  void close_handler(CloseHandler handler) { m_close = std::move(handler); }

  // Opens the windows of `context` and runs the event loop until the last window
  // has closed. A window is never larger than the work area of its monitor (sizes are
  // logical pixels, whatever the scale factor); below the page's smallest layout
  // (kMinPageWidth x kMinPageHeight) the page is zoomed out to fit. When a launcher with the same
  // application identifier already runs (on this session bus), only asks it to bring its windows to
  // the front and returns at once. Errors: the display cannot be opened; the context has no window;
  // the identifier is not a valid application id.
  [[nodiscard]] Result<void> run(ShellContext context);

  static constexpr int kMinPageWidth = 960;
  static constexpr int kMinPageHeight = 600;

private:
  ManagedState m_state;
  InvokeHandler m_handler;
  CloseHandler m_close;
};

} // namespace ostravel::shell
