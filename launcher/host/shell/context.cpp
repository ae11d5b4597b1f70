/*
 * Turns the embedded shell.json into a checked ShellContext, unpacks page files from the asset
 * table and decides which shell operations a window may use. Parsing is all or nothing: the first
 * missing key, wrong type or unknown permission ends it with an error that names the spot. The
 * capabilities read at start-up are what check_shell_permission consults later, and the two
 * operation tables serve both steps, so a name accepted in the configuration is also known when a
 * page asks for it.
 */
#include "shell/context.hpp"

#include "shell/embedded.hpp"

#include <algorithm>
#include <array>
#include <brotli/decode.h>
#include <nlohmann/json.hpp>

namespace ostravel::shell {

namespace {

using nlohmann::json;

// Reads shell.json strictly: a key that is present must have the right type.
class Reader {
public:
  // `where` is the path put before the key in error texts: with "app.windows[]." a missing label
  // is reported as "shell.json: missing app.windows[].label".
  explicit Reader(std::string where) : m_where(std::move(where)) {}

  // Passing std::nullopt as `fallback` makes the key required. With a value, the fallback stands
  // in for an absent key only: a key that is present with an unusable type is still an error, so a
  // mistyped setting cannot quietly turn into its default.
  template <class T>
  Result<T> get(const json& object, std::string_view key, std::optional<T> fallback) const {
    const auto it = object.find(key);
    if (it == object.end()) {
      if (fallback)
        return *fallback;
      return fail("shell.json: missing " + m_where + std::string(key));
    }
    try {
      // The JSON library reports a type mismatch by throwing; catching it here keeps exceptions
      // out of the parse functions, which pass failures on as Result.
      return it->template get<T>();
    } catch (const json::exception&) {
      return fail("shell.json: wrong type for " + m_where + std::string(key));
    }
  }

  // The pointer refers into `parent`, so it is valid only while the parsed document lives. An
  // absent key and a value of another type give the same error.
  Result<const json*> object(const json& parent, std::string_view key) const {
    const auto it = parent.find(key);
    if (it == parent.end() || !it->is_object())
      return fail("shell.json: " + m_where + std::string(key) + " must be an object");
    return &*it;
  }

private:
  std::string m_where;
};

// Builds one window entry. Label, title, url, width and height are required; the flags in the
// table are optional. Keys not read here are ignored without an error.
Result<WindowConfig> parse_window(const json& item) {
  if (!item.is_object())
    return fail("shell.json: app.windows entries must be objects");
  const Reader r("app.windows[].");
  WindowConfig w;
  const auto text = [&](std::string_view key, std::string& out) -> Result<void> {
    OSTRAVEL_TRY_ASSIGN(out, r.get<std::string>(item, key, std::nullopt));
    return {};
  };
  // Hands in the member's present value as the fallback, so an absent flag keeps the default that
  // WindowConfig gives it. A new flag therefore needs its default set in the struct, not here.
  const auto flag = [&](std::string_view key, bool& out) -> Result<void> {
    OSTRAVEL_TRY_ASSIGN(out, r.get<bool>(item, key, out));
    return {};
  };
  const auto number = [&](std::string_view key, int& out) -> Result<void> {
    OSTRAVEL_TRY_ASSIGN(const int v, r.get<int>(item, key, std::nullopt));
    // Zero and negative sizes are refused; `out` is assigned only after this test.
    if (v <= 0)
      return fail("shell.json: app.windows[]." + std::string(key) + " must be positive");
    out = v;
    return {};
  };
  OSTRAVEL_TRY(text("label", w.label));
  OSTRAVEL_TRY(text("title", w.title));
  OSTRAVEL_TRY(text("url", w.url));
  OSTRAVEL_TRY(number("width", w.width));
  OSTRAVEL_TRY(number("height", w.height));
  // Pairs each JSON key with the address of its member in `w`, so `w` must stay in place until the
  // loop below is done. The array length is written out: adding a flag means raising it as well.
  const std::array<std::pair<std::string_view, bool*>, 22> flags{{
      {"center", &w.center},
      {"resizable", &w.resizable},
      {"maximizable", &w.maximizable},
      {"minimizable", &w.minimizable},
      {"closable", &w.closable},
      {"decorations", &w.decorations},
      {"transparent", &w.transparent},
      {"shadow", &w.shadow},
      {"visible", &w.visible},
      {"focus", &w.focus},
      {"focusable", &w.focusable},
      {"fullscreen", &w.fullscreen},
      {"maximized", &w.maximized},
      {"alwaysOnTop", &w.always_on_top},
      {"alwaysOnBottom", &w.always_on_bottom},
      {"visibleOnAllWorkspaces", &w.visible_on_all_workspaces},
      {"skipTaskbar", &w.skip_taskbar},
      {"contentProtected", &w.content_protected},
      {"dragDropEnabled", &w.drag_drop_enabled},
      {"incognito", &w.incognito},
      {"zoomHotkeysEnabled", &w.zoom_hotkeys_enabled},
      {"browserExtensionsEnabled", &w.browser_extensions_enabled},
  }};
  // Runs in table order and stops at the first flag of the wrong type, so one error is reported
  // even when several are wrong.
  for (const auto& [key, target] : flags)
    OSTRAVEL_TRY(flag(key, *target));
  return w;
}

// Reads one grant: the window labels it applies to and the operations it allows. All three keys
// are required, but the lists may be empty; a capability with no windows or no permissions then
// grants nothing.
Result<Capability> parse_capability(const json& item) {
  if (!item.is_object())
    return fail("shell.json: capabilities must be objects");
  const Reader r("app.security.capabilities[].");
  Capability c;
  OSTRAVEL_TRY_ASSIGN(c.identifier, r.get<std::string>(item, "identifier", std::nullopt));
  OSTRAVEL_TRY_ASSIGN(c.windows, r.get<std::vector<std::string>>(item, "windows", std::nullopt));
  OSTRAVEL_TRY_ASSIGN(const auto permissions,
                      r.get<std::vector<std::string>>(item, "permissions", std::nullopt));
  // A misspelled operation makes the whole configuration fail at start-up. Without this test it
  // would sit in the set unnoticed, and the page's correctly spelled call would be refused later.
  for (const auto& permission : permissions)
    if (!is_known_shell_operation(permission))
      return fail("shell.json: unknown permission " + permission);
  // Repeated names in the list do no harm, as the permission check asks only whether a name is
  // contained.
  c.permissions.insert(permissions.begin(), permissions.end());
  return c;
}

// The operations the bridge knows. The first group is what the capability may
// grant; the second the state-changing window operations that no capability of
// this launcher grants, known so that a request for them is refused by permission
// rather than as unknown.
constexpr std::array<std::string_view, 95> kGrantableOperations{"event.listen",
                                                                "event.unlisten",
                                                                "event.emit",
                                                                "event.emit_to",
                                                                "window.start_dragging",
                                                                "window.minimize",
                                                                "window.close",
                                                                "window.internal_toggle_maximize",
                                                                "window.title",
                                                                "window.theme",
                                                                "window.scale_factor",
                                                                "window.inner_position",
                                                                "window.outer_position",
                                                                "window.inner_size",
                                                                "window.outer_size",
                                                                "window.current_monitor",
                                                                "window.primary_monitor",
                                                                "window.available_monitors",
                                                                "window.monitor_from_point",
                                                                "window.cursor_position",
                                                                "window.get_all_windows",
                                                                "window.activity_name",
                                                                "window.scene_identifier",
                                                                "window.is_fullscreen",
                                                                "window.is_minimized",
                                                                "window.is_maximized",
                                                                "window.is_focused",
                                                                "window.is_decorated",
                                                                "window.is_resizable",
                                                                "window.is_maximizable",
                                                                "window.is_minimizable",
                                                                "window.is_closable",
                                                                "window.is_visible",
                                                                "window.is_enabled",
                                                                "window.is_always_on_top",
                                                                "webview.get_all_webviews",
                                                                "webview.webview_position",
                                                                "webview.webview_size",
                                                                "webview.internal_toggle_devtools",
                                                                "app.version",
                                                                "app.name",
                                                                "app.shell_version",
                                                                "app.identifier",
                                                                "app.bundle_type",
                                                                "app.register_listener",
                                                                "app.remove_listener",
                                                                "app.supports_multiple_windows",
                                                                "path.resolve_directory",
                                                                "path.resolve",
                                                                "path.normalize",
                                                                "path.join",
                                                                "path.dirname",
                                                                "path.extname",
                                                                "path.basename",
                                                                "path.is_absolute",
                                                                "image.new",
                                                                "image.from_bytes",
                                                                "image.from_path",
                                                                "image.rgba",
                                                                "image.size",
                                                                "resources.close",
                                                                "menu.new",
                                                                "menu.get",
                                                                "menu.append",
                                                                "menu.prepend",
                                                                "menu.insert",
                                                                "menu.remove",
                                                                "menu.remove_at",
                                                                "menu.items",
                                                                "menu.create_default",
                                                                "menu.popup",
                                                                "menu.set_as_app_menu",
                                                                "menu.set_as_window_menu",
                                                                "menu.set_as_help_menu",
                                                                "menu.set_as_windows_menu",
                                                                "menu.text",
                                                                "menu.set_text",
                                                                "menu.is_enabled",
                                                                "menu.set_enabled",
                                                                "menu.set_accelerator",
                                                                "menu.is_checked",
                                                                "menu.set_checked",
                                                                "menu.set_icon",
                                                                "tray.new",
                                                                "tray.get_by_id",
                                                                "tray.remove_by_id",
                                                                "tray.set_icon",
                                                                "tray.set_icon_as_template",
                                                                "tray.set_icon_with_as_template",
                                                                "tray.set_menu",
                                                                "tray.set_show_menu_on_left_click",
                                                                "tray.set_temp_dir_path",
                                                                "tray.set_title",
                                                                "tray.set_tooltip",
                                                                "tray.set_visible"};

// run_shell_operation has no branch for these names. Being listed changes the error text:
// "window.hide" is answered with "is not allowed for window ...", while an unlisted name such as
// "window.hidden" gets "Unknown shell operation: window.hidden".
constexpr std::array<std::string_view, 19> kRefusedWindowOperations{"window.show",
                                                                    "window.hide",
                                                                    "window.maximize",
                                                                    "window.unmaximize",
                                                                    "window.toggle_maximize",
                                                                    "window.unminimize",
                                                                    "window.set_size",
                                                                    "window.set_min_size",
                                                                    "window.set_max_size",
                                                                    "window.set_position",
                                                                    "window.center",
                                                                    "window.set_title",
                                                                    "window.set_focus",
                                                                    "window.set_resizable",
                                                                    "window.set_fullscreen",
                                                                    "window.set_always_on_top",
                                                                    "window.set_decorations",
                                                                    "window.set_skip_taskbar",
                                                                    "window.destroy"};

} // namespace

// Reads the identity first, then the windows, then the capabilities, and returns at the first
// failure, so no partly filled context gets out. The asset, script hash, icon and bridge script
// members are not touched here; build_shell_context fills them.
Result<ShellContext> parse_shell_config(std::string_view document) {
  // Parsing without exceptions yields a discarded value for bad syntax; the next test treats that
  // like a document whose root is an array or a plain value.
  const json root = json::parse(document, nullptr, false);
  if (root.is_discarded() || !root.is_object())
    return fail("shell.json: not a JSON object");
  // Top-level keys have no path before them, so their errors read "shell.json: missing version".
  const Reader top("");
  ShellContext context;
  auto& id = context.identity;
  const auto text = [&](std::string_view key, std::string& out) -> Result<void> {
    OSTRAVEL_TRY_ASSIGN(out, top.get<std::string>(root, key, std::nullopt));
    return {};
  };
  OSTRAVEL_TRY(text("productName", id.product_name));
  OSTRAVEL_TRY(text("version", id.version));
  OSTRAVEL_TRY(text("identifier", id.identifier));
  OSTRAVEL_TRY(text("description", id.description));
  OSTRAVEL_TRY(text("company", id.company));
  // The one optional identity member: without the key the list is empty.
  OSTRAVEL_TRY_ASSIGN(
      id.authors, top.get<std::vector<std::string>>(root, "authors", std::vector<std::string>{}));

  // Points into `root`, as `security` does further down; `root` has to stay alive and unchanged
  // until the function returns.
  OSTRAVEL_TRY_ASSIGN(const json* app, top.object(root, "app"));
  const Reader in_app("app.");
  // Off unless the configuration asks for it.
  OSTRAVEL_TRY_ASSIGN(context.with_global_bridge,
                      in_app.get<bool>(*app, "withGlobalBridge", false));

  // At least one window is required: an absent key, another type and an empty array all give the
  // same error.
  const auto windows = app->find("windows");
  if (windows == app->end() || !windows->is_array() || windows->empty())
    return fail("shell.json: app.windows must be a non-empty array");
  // Keeps the order of the file, so the first entry in shell.json is the first in
  // `context.windows`.
  for (const auto& item : *windows) {
    OSTRAVEL_TRY_ASSIGN(auto window, parse_window(item));
    context.windows.push_back(std::move(window));
  }

  OSTRAVEL_TRY_ASSIGN(const json* security, in_app.object(*app, "security"));
  // Unlike the windows, this array may be empty. The launcher then still starts, but
  // check_shell_permission finds no grant and refuses the page's shell operations, event
  // subscriptions included.
  const auto capabilities = security->find("capabilities");
  if (capabilities == security->end() || !capabilities->is_array())
    return fail("shell.json: app.security.capabilities must be an array");
  for (const auto& item : *capabilities) {
    OSTRAVEL_TRY_ASSIGN(auto capability, parse_capability(item));
    context.capabilities.push_back(std::move(capability));
  }
  return context;
}

// Joins the parsed configuration with the data compiled into the program. A configuration error is
// returned as it is, before any of the embedded members are set.
Result<ShellContext> build_shell_context() {
  auto context = parse_shell_config(embedded::kShellConfig);
  if (!context)
    return context;
  context->assets = embedded::kAssets;
  context->script_hashes = embedded::kScriptHashes;
  context->window_icon_png = embedded::kWindowIcon;
  context->bridge_script = embedded::kBridgeScript;
  return context;
}

// Picks the type from the extension of the last path segment, without looking at the content.
// "/img/Logo.PNG" has its last slash at 4 and its last dot at 9, so the extension is "PNG",
// lowered to "png", and the result is image/png.
std::string_view content_type_for(std::string_view path) {
  const auto dot = path.rfind('.');
  const auto slash = path.rfind('/');
  // A dot before the last slash belongs to a folder name: "/v1.2/readme" has its dot at 3 and its
  // slash at 5 and counts as having no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
    return "application/octet-stream";
  std::string extension(path.substr(dot + 1));
  // Changes ASCII letters only and so does not depend on the locale: 'P' is 80, and 80 - 65 + 97
  // gives 112, 'p'. Other bytes pass through unchanged.
  std::ranges::transform(extension, extension.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  // The keys must be in lower case and without the dot, because the lookup compares them with the
  // lowered extension as it stands.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kTypes{{
      {"html", "text/html"},
      {"htm", "text/html"},
      {"js", "text/javascript"},
      {"mjs", "text/javascript"},
      {"css", "text/css"},
      {"json", "application/json"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"svg", "image/svg+xml"},
      {"webp", "image/webp"},
      {"ico", "image/x-icon"},
      {"woff2", "font/woff2"},
  }};
  // A path that ends in a dot leaves an empty extension, which matches no entry and falls through
  // to the general type.
  for (const auto& [ext, type] : kTypes)
    if (extension == ext)
      return type;
  return "application/octet-stream";
}

// There are three outcomes to tell apart: an error when the stored data does not unpack, an empty
// optional when no file has this path, and the unpacked file otherwise. A missing page file is
// thus not an error at this level.
Result<std::optional<ServedAsset>> load_asset(std::span<const EmbeddedAsset> assets,
                                              std::string_view path) {
  // The lookup uses paths with a leading slash, so "index.html" and "/index.html" find the same
  // entry. The comparison is otherwise exact, upper and lower case included.
  std::string key(path);
  if (!key.starts_with('/'))
    key.insert(key.begin(), '/');
  const auto it =
      std::ranges::find_if(assets, [&](const EmbeddedAsset& a) { return a.path == key; });
  if (it == assets.end())
    return std::optional<ServedAsset>();
  // The buffer gets its full size from the table before decoding, as the one-shot decoder writes
  // into memory it is given and cannot enlarge it.
  ServedAsset served{std::string(content_type_for(key)), std::string(it->size, '\0')};
  // Goes in as the room available and comes back as the number of bytes written.
  std::size_t decoded = it->size;
  const auto status = BrotliDecoderDecompress(
      it->brotli.size(), reinterpret_cast<const std::uint8_t*>(it->brotli.data()), &decoded,
      reinterpret_cast<std::uint8_t*>(served.bytes.data()));
  // Data that unpacks to more than the recorded size already fails in the decoder, since it does
  // not fit. The second test catches data that unpacks to less, which would otherwise be served
  // with zero bytes at its end.
  if (status != BROTLI_DECODER_RESULT_SUCCESS || decoded != it->size)
    return fail("Corrupt page file in the asset table: " + key);
  return std::optional<ServedAsset>(std::move(served));
}

// Searches both tables, so it says that a name exists, not that a window may use it; that answer
// comes from check_shell_permission.
bool is_known_shell_operation(std::string_view operation) {
  return std::ranges::find(kGrantableOperations, operation) != kGrantableOperations.end() ||
         std::ranges::find(kRefusedWindowOperations, operation) != kRefusedWindowOperations.end();
}

// Access is refused unless a capability both lists the window and contains the operation. With
// windows ["main"] and permissions ["window.close"], the window "main" may close itself, while
// "settings" gets "Shell operation window.close is not allowed for window settings".
Result<void> check_shell_permission(const ShellContext& context, std::string_view window_label,
                                    std::string_view operation) {
  // Tested first so that a misspelled name is reported as unknown and not as a missing grant.
  if (!is_known_shell_operation(operation))
    return fail("Unknown shell operation: " + std::string(operation));
  for (const auto& capability : context.capabilities) {
    // Labels are compared exactly; a pattern such as "*" would match only a window with that very
    // label.
    if (std::ranges::find(capability.windows, window_label) == capability.windows.end())
      continue;
    // A capability that covers the window but lacks the operation does not end the search: grants
    // add up, and a later capability may still allow it.
    if (capability.permissions.contains(operation))
      return {};
  }
  return fail("Shell operation " + std::string(operation) + " is not allowed for window " +
              std::string(window_label));
}

} // namespace ostravel::shell
