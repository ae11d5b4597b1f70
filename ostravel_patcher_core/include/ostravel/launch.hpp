// Starting the game and opening the install folder in the file manager.
#pragma once

#include "ostravel/config.hpp"
#include "ostravel/error.hpp"

#include <filesystem>

namespace ostravel {

// Starts the platform's game executable from the install folder, with the install
// folder as working directory and each of `config.game_args` as one argument.
// Does not wait. Errors: the path rules' messages, "Game executable not found: <path>",
// "Failed to launch game: <path>" (cause: the system error).
[[nodiscard]] Result<void> launch_game(const std::filesystem::path& base_dir,
                                       const PatcherConfig& config);

// Opens `folder` in the system file manager. Does not wait. Error: the system's.
[[nodiscard]] Result<void> open_install_folder(const std::filesystem::path& folder);

} // namespace ostravel
