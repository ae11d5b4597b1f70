#include "os/open_file.hpp"

namespace ostravel::publish::os {

std::FILE* open_file(const std::filesystem::path& path, bool for_writing) {
  return std::fopen(path.c_str(), for_writing ? "wb" : "rb");
}

} // namespace ostravel::publish::os
