// The per-user folders, one rule per platform (user_dirs_posix.cpp, user_dirs_win32.cpp).
// Every function reads the environment afresh (nothing is cached), never fails and
// may be called from any thread.
#pragma once

#include <filesystem>
#include <optional>

namespace ostravel {

// The per-user folder for application data: $XDG_DATA_HOME when absolute, else
// $HOME/.local/share; RoamingAppData on Windows. nullopt when there is none.
[[nodiscard]] std::optional<std::filesystem::path> user_data_dir();

// The per-user folder for state such as logs: $XDG_STATE_HOME when absolute, else
// $HOME/.local/state; LocalAppData on Windows. nullopt when there is none.
[[nodiscard]] std::optional<std::filesystem::path> user_state_dir();

} // namespace ostravel
