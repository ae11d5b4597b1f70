// Where the launcher and the command-line patcher work when nothing names a folder:
// the base directory, which with the default configuration is the install folder.
//
// One rule for both programs. Every function here reads the environment afresh
// (nothing is cached), never fails and may be called from any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

namespace ostravel {

// The variable that overrides the base directory in every build.
inline constexpr std::string_view kBaseDirVariable = "OSTRAVEL_LAUNCHER_BASE_DIR";

// Where the base directory is when the variable does not say.
enum class BaseDirRule {
  // The folder that holds the running program (a game folder carried around with
  // its launcher). The default build.
  Portable,
  // The per-user data folder: $XDG_DATA_HOME/ostravel, else ~/.local/share/ostravel
  // (RoamingAppData\ostravel on Windows). Built with OSTRAVEL_BASE_DIR=xdg, as the
  // installed package is, whose program folder is not the player's to write.
  UserData,
};

// The rule this build was configured with (OSTRAVEL_BASE_DIR).
[[nodiscard]] BaseDirRule build_base_dir_rule() noexcept;

// The base directory, first match wins:
// 1. OSTRAVEL_LAUNCHER_BASE_DIR taken verbatim (no trimming, no existence test; a
//    relative value stays relative to the working folder) when it is set, valid
//    Unicode and not empty;
// 2. Portable: the folder of the running executable; UserData: the per-user data
//    folder joined with "ostravel" (an XDG_DATA_HOME that is not absolute counts
//    as unset);
// 3. what `fallback` yields, when it is given and yields a folder (the launcher
//    passes its window shell's application data folder);
// 4. ".".
[[nodiscard]] std::filesystem::path
resolve_base_dir(BaseDirRule rule,
                 const std::function<std::optional<std::filesystem::path>()>& fallback = {});

} // namespace ostravel
