// Starting outside programs: the operating-system side of the game launch and of
// opening a folder in the file manager. One implementation per platform
// (process_posix.cpp, process_win32.cpp), chosen by the build.
#pragma once

#include "ostravel/error.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace ostravel::os {

// Starts `program` (a path) with `args`, each passed as one argument, in
// `working_dir`; the environment and the standard streams are inherited. The new
// process is detached: it is not waited for, leaves no zombie behind, and keeps
// running when this process ends. Succeeds once the program has started; the
// error is the system's reason why it could not be. Any thread.
[[nodiscard]] Result<void> start_detached(const std::filesystem::path& program,
                                          const std::vector<std::string>& args,
                                          const std::filesystem::path& working_dir);

// Starts the desktop's file manager on `folder` (detached, as above). The folder
// is not checked. Error: the system's reason why the file manager could not start.
[[nodiscard]] Result<void> open_in_file_manager(const std::filesystem::path& folder);

} // namespace ostravel::os
