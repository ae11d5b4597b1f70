/*
 * Checks the shell context compiled into the launcher: its window, permissions, embedded page
 * files and script hashes. The asset and hash tests read the page folder from disk and compute
 * what the context should hold, so a changed page file without a matching rebuild makes them fail.
 * Separate tests feed hand-written configurations to the parser and paths to the content type
 * lookup. The tests share no mutable state; those that need a context build their own.
 */
#include "shell/context.hpp"
#include "support/temp_dir.hpp"

#include <algorithm>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <set>

namespace ostravel::shell {
namespace {

const std::filesystem::path kPageDir = OSTRAVEL_TEST_PAGE_DIR;

// A failed build is reported here and replaced by an empty context, so the calling test goes on to
// ordinary failures. The error is only read when the check fails, since the streamed part of an
// EXPECT is evaluated only then.
ShellContext compiled_context() {
  auto context = build_shell_context();
  EXPECT_TRUE(context.has_value()) << context.error().message();
  return context.value_or(ShellContext{});
}

TEST(ShellContextTest, CompiledConfigurationDescribesTheLauncherWindow) {
  const auto context = compiled_context();
  EXPECT_EQ(context.identity.product_name, "Ostravel Launcher");
  EXPECT_EQ(context.identity.version, "0.1.0");
  EXPECT_EQ(context.identity.description, "Ostravel Launcher and Patcher");
  EXPECT_EQ(context.identity.identifier, "com.ostravel.launcher");
  EXPECT_TRUE(context.identity.authors.empty());
  EXPECT_TRUE(context.with_global_bridge);
  EXPECT_FALSE(context.bridge_script.empty());

  // An ASSERT, because front() on an empty vector is undefined; the same holds for the
  // capabilities below.
  ASSERT_EQ(context.windows.size(), 1u);
  const auto& w = context.windows.front();
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.title, "Ostravel Launcher");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.width, 1240);
  EXPECT_EQ(w.height, 820);
  EXPECT_TRUE(w.center);
  EXPECT_FALSE(w.resizable);
  EXPECT_FALSE(w.maximizable);
  EXPECT_TRUE(w.minimizable);
  EXPECT_TRUE(w.closable);
  EXPECT_FALSE(w.decorations);
  EXPECT_TRUE(w.transparent);
  EXPECT_FALSE(w.shadow);
  EXPECT_TRUE(w.visible);
  EXPECT_FALSE(w.fullscreen || w.maximized || w.always_on_top || w.always_on_bottom ||
               w.skip_taskbar || w.content_protected || w.incognito || w.zoom_hotkeys_enabled ||
               w.browser_extensions_enabled);

  ASSERT_EQ(context.capabilities.size(), 1u);
  EXPECT_EQ(context.capabilities.front().windows, std::vector<std::string>{"main"});
  // Pins the size of the whole grant list, so a permission added to or removed from the
  // configuration must be matched here. The next test looks at single names.
  EXPECT_EQ(context.capabilities.front().permissions.size(), 95u);
}

TEST(ShellContextTest, MainWindowMayDragMinimizeCloseAndListenButNotChangeItsWindow) {
  const auto context = compiled_context();
  for (const auto* granted :
       {"event.listen", "event.unlisten", "event.emit", "event.emit_to", "window.start_dragging",
        "window.minimize", "window.close", "window.inner_size", "app.version", "path.join"})
    EXPECT_TRUE(check_shell_permission(context, "main", granted).has_value()) << granted;

  // These operations exist but are not granted, and their message says so. A name the shell does
  // not know gets a different message, checked at the end.
  for (const auto* refused : {"window.show", "window.hide", "window.maximize", "window.set_size",
                              "window.set_position", "window.set_title", "window.set_focus",
                              "window.set_fullscreen", "window.set_always_on_top"}) {
    const auto result = check_shell_permission(context, "main", refused);
    ASSERT_FALSE(result.has_value()) << refused;
    EXPECT_EQ(result.error().message(),
              std::string("Shell operation ") + refused + " is not allowed for window main");
  }
  // The grants are bound to the main window's label only.
  const auto other = check_shell_permission(context, "settings", "window.minimize");
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().message(),
            "Shell operation window.minimize is not allowed for window settings");

  // Even the main window gets the unknown-operation message here, so a misspelt name is not
  // mistaken for a missing grant.
  const auto unknown = check_shell_permission(context, "main", "window.explode");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message(), "Unknown shell operation: window.explode");
}

// The files the page ships: index.html, main.js, styles.css and everything under assets/.
std::set<std::string> shipped_page_files() {
  // Paths start with a slash, the form the asset table uses. The set also keeps them sorted, and
  // the script hash test relies on that order.
  std::set<std::string> files;
  for (const auto* name : {"index.html", "main.js", "styles.css"})
    if (std::filesystem::exists(kPageDir / name))
      files.insert(std::string("/") + name);
  // The iterator throws on a folder that does not exist, so a page without assets/ must be
  // skipped. A file at assets/img/a.png under the page folder is listed as /assets/img/a.png.
  if (std::filesystem::exists(kPageDir / "assets"))
    for (const auto& entry : std::filesystem::recursive_directory_iterator(kPageDir / "assets"))
      if (entry.is_regular_file())
        files.insert("/" + entry.path().lexically_relative(kPageDir).generic_string());
  return files;
}

TEST(ShellContextTest, AssetTableHoldsExactlyThePageFilesCompressed) {
  const auto context = compiled_context();
  // Both sides are sets, so the order of the table does not matter, but a file too many or too few
  // on either side fails.
  std::set<std::string> table;
  for (const auto& asset : context.assets)
    table.insert(std::string(asset.path));
  EXPECT_EQ(table, shipped_page_files());

  for (const auto& path : table) {
    // The path was taken from this same table, so the search always finds an entry and the result
    // can be dereferenced directly.
    const auto& entry = *std::ranges::find_if(
        context.assets, [&](const EmbeddedAsset& a) { return a.path == path; });
    // The leading slash has to go: joining a folder with an absolute path drops the folder, and
    // the read would look in the root of the file system.
    const auto original = testing::read_file(kPageDir / path.substr(1));
    // Compression can make a tiny or already compressed file slightly larger, so some growth is
    // allowed: a 10-byte file may take up to 73 bytes.
    EXPECT_LT(entry.brotli.size(), original.size() + 64) << path;
    // The outer result reports a failure to load, the inner optional whether the path is in the
    // table. A path that is not there is therefore a success with an empty optional, as the loop
    // at the end expects.
    const auto served = load_asset(context.assets, path);
    ASSERT_TRUE(served.has_value()) << served.error().message();
    ASSERT_TRUE(served->has_value()) << path;
    // NOLINTBEGIN(bugprone-unchecked-optional-access): the ASSERT above checks it
    EXPECT_TRUE((*served)->bytes == original) << path << " differs after decompression";
    EXPECT_EQ((*served)->content_type, content_type_for(path));
    // NOLINTEND(bugprone-unchecked-optional-access)
  }
  // Page-relative requests resolve without the leading slash too.
  if (table.contains("/index.html")) {
    const auto relative = load_asset(context.assets, "index.html");
    ASSERT_TRUE(relative.has_value() && relative->has_value());
    // NOLINTNEXTLINE(bugprone-unchecked-optional-access): the ASSERT above checks it
    EXPECT_EQ((*relative)->content_type, "text/html");
  }
  // Lookups are exact: "/" does not stand for index.html, case counts, and a folder is not an
  // asset. The last three paths must not be embedded even if such files lie in the page folder.
  for (const auto* missing : {"/nope.html", "/", "", "/assets", "/INDEX.HTML", "/tests/x.mjs",
                              "/package.json", "/CMakeLists.txt"}) {
    const auto served = load_asset(context.assets, missing);
    ASSERT_TRUE(served.has_value());
    EXPECT_FALSE(served->has_value()) << missing;
  }
}

TEST(ShellContextTest, ScriptHashesAreTheSha256OfEachScript) {
  const auto context = compiled_context();
  std::vector<std::string> expected;
  // Walks the paths in sorted order and compares vectors below, so the context must list its
  // hashes in path order as well.
  for (const auto& path : shipped_page_files()) {
    if (!path.ends_with(".js"))
      continue;
    const auto data = testing::read_file(kPageDir / path.substr(1));
    unsigned char digest[32];
    unsigned int length = 0;
    ASSERT_EQ(EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr), 1);
    // Base64 turns the 32-byte digest into 44 characters, and EVP_EncodeBlock adds a terminating
    // null that its return value leaves out, so 45 bytes of the buffer are used. The quotes added
    // below belong to the form a Content-Security-Policy expects.
    unsigned char base64[64] = {};
    const int written = EVP_EncodeBlock(base64, digest, static_cast<int>(length));
    expected.push_back(
        "'sha256-" +
        std::string(reinterpret_cast<char*>(base64), static_cast<std::size_t>(written)) + "'");
  }
  const std::vector<std::string> actual(context.script_hashes.begin(), context.script_hashes.end());
  EXPECT_EQ(actual, expected);
}

TEST(ShellContextTest, ContentTypesFollowTheExtension) {
  // Case is ignored in the extension, and only a dot in the last part of the path counts:
  // /dir.d/file has no extension and gets the fallback type.
  const std::pair<const char*, const char*> cases[] = {
      {"/index.html", "text/html"},
      {"/main.js", "text/javascript"},
      {"/styles.css", "text/css"},
      {"/assets/ostravel-logo.png", "image/png"},
      {"/A.PNG", "image/png"},
      {"/data.bin", "application/octet-stream"},
      {"/noext", "application/octet-stream"},
      {"/dir.d/file", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases)
    EXPECT_EQ(content_type_for(path), type) << path;
}

TEST(ShellContextTest, BrokenConfigurationsNameTheirFault) {
  const std::string window =
      R"({"label":"main","title":"T","url":"index.html","width":10,"height":10})";
  // Pastes the three parts into a configuration as raw text. The top part must end with a comma
  // because "app" follows it directly; an empty permissions part gives an empty list.
  const auto document = [&](const std::string& top, const std::string& w,
                            const std::string& permissions) {
    return "{" + top + R"("app":{"withGlobalBridge":true,"windows":[)" + w +
           R"(],"security":{"capabilities":[{"identifier":"c","windows":["main"],"permissions":[)" +
           permissions + "]}]}}}";
  };
  const std::string identity =
      R"("productName":"P","version":"1","identifier":"i","description":"d","company":"c",)";
  // The sound document must parse first; otherwise the cases below could fail for a fault in the
  // template, not for their own.
  ASSERT_TRUE(parse_shell_config(document(identity, window, R"("window.close")")).has_value());

  // Each message names the full key path, with [] for any element of a list. Types are strict: the
  // string "10" is no width and "no" is no boolean.
  const std::pair<std::string, std::string> cases[] = {
      {"not json", "shell.json: not a JSON object"},
      {document(R"("version":"1","identifier":"i","description":"d","company":"c",)", window, ""),
       "shell.json: missing productName"},
      {document(identity,
                R"({"label":"main","title":"T","url":"index.html","width":"10","height":10})", ""),
       "shell.json: wrong type for app.windows[].width"},
      {document(
           identity,
           R"({"label":"main","title":"T","url":"index.html","width":10,"height":10,"resizable":"no"})",
           ""),
       "shell.json: wrong type for app.windows[].resizable"},
      {document(identity, window, R"("window.teleport")"),
       "shell.json: unknown permission window.teleport"},
  };
  for (const auto& [text, message] : cases) {
    const auto parsed = parse_shell_config(text);
    ASSERT_FALSE(parsed.has_value()) << text;
    EXPECT_EQ(parsed.error().message(), message);
  }
}

} // namespace
} // namespace ostravel::shell
