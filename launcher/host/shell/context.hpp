// The static configuration the shell is started with: identity, windows, the
// global-bridge switch, capabilities, and the compiled-in page files. Built from
// shell.json and the page folder at build time (see tools/embed_assets.cpp); nothing
// here is read from a file or changed at run time. Pure data and lookups: no GTK,
// any thread.
#pragma once

#include "ostravel/error.hpp"

#include <cstddef>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ostravel::shell {

struct Identity {
  std::string product_name;
  std::string version;
  std::string description;
  std::string identifier;
  std::string company;
  std::vector<std::string> authors;
};

struct WindowConfig {
  std::string label;
  std::string title;
  std::string url; // a path of the asset table, without the leading "/"
  int width = 0;
  int height = 0;
  bool center = true;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;
  bool transparent = false;
  bool shadow = true;
  bool visible = true;
  bool focus = true;
  bool focusable = true;
  bool fullscreen = false;
  bool maximized = false;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool visible_on_all_workspaces = false;
  bool skip_taskbar = false;
  bool content_protected = false;
  bool drag_drop_enabled = true;
  bool incognito = false;
  bool zoom_hotkeys_enabled = false;
  bool browser_extensions_enabled = false;
};

// The shell operations that the pages of the listed windows may call.
struct Capability {
  std::string identifier;
  std::vector<std::string> windows;
  std::set<std::string, std::less<>> permissions;
};

// One compiled-in page file: its path ("/index.html"), its bytes compressed with
// Brotli, and its uncompressed length.
struct EmbeddedAsset {
  std::string_view path;
  std::string_view brotli;
  std::size_t size = 0;
};

struct ShellContext {
  Identity identity;
  std::vector<WindowConfig> windows;
  bool with_global_bridge = false;
  std::vector<Capability> capabilities;
  std::span<const EmbeddedAsset> assets;
  // "'sha256-<base64>'" per script file, for a content-security policy (none is set).
  std::span<const std::string_view> script_hashes;
  std::string_view window_icon_png; // empty when the build had no window icon
  std::string_view bridge_script;   // injected at document start when with_global_bridge
};

// Parses the shell.json document into a context without assets. Errors name the
// missing or ill-typed key.
[[nodiscard]] Result<ShellContext> parse_shell_config(std::string_view document);

// The context compiled into this program. Errors when the embedded configuration
// is broken (a build fault).
[[nodiscard]] Result<ShellContext> build_shell_context();

// A page file ready to serve.
struct ServedAsset {
  std::string content_type;
  std::string bytes;
};
// The entry whose path equals `path` (a leading "/" is added when missing),
// decompressed. nullopt when there is none; an error when the entry is corrupt.
[[nodiscard]] Result<std::optional<ServedAsset>> load_asset(std::span<const EmbeddedAsset> assets,
                                                            std::string_view path);
// The content type named by the path's extension; "application/octet-stream" otherwise.
[[nodiscard]] std::string_view content_type_for(std::string_view path);

// Every shell operation the bridge knows: the ones it can carry out and the
// state-changing ones it knows only to refuse them.
[[nodiscard]] bool is_known_shell_operation(std::string_view operation);
// Succeeds when a capability bound to `window_label` grants `operation`. Errors:
// "Unknown shell operation: <op>", "Shell operation <op> is not allowed for window <label>".
[[nodiscard]] Result<void> check_shell_permission(const ShellContext& context,
                                                  std::string_view window_label,
                                                  std::string_view operation);

} // namespace ostravel::shell
