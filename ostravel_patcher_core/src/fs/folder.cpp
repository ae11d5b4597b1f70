// The parts of os::Folder that are the same on every platform, built on its
// per-platform operations (os/file_<platform>.cpp).
#include "os/file.hpp"

namespace ostravel::os {

Result<void> Folder::remove_tree(const std::filesystem::path& name) const {
  if (info(name).kind != EntryKind::folder)
    return remove_file(name);
  {
    OSTRAVEL_TRY_ASSIGN(const Folder folder, open_folder(name, false));
    OSTRAVEL_TRY_ASSIGN(const auto entries, folder.list());
    for (const auto& [entry, entry_info] : entries)
      OSTRAVEL_TRY(entry_info.kind == EntryKind::folder ? folder.remove_tree(entry)
                                                        : folder.remove_file(entry));
  }
  return remove_empty_folder(name);
}

} // namespace ostravel::os
