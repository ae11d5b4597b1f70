/*
 * Decides whether progress may be redrawn, testing TERM's pointer for null before reading its
 * text.
 */
#include "console.hpp"

#include "os/terminal.hpp"

#include <cstdlib>
#include <string_view>

namespace ostravel::cli {

bool shows_live_progress(std::FILE* stream) {
  const char* term = std::getenv("TERM");
  return os::is_terminal(stream) && term != nullptr && *term != '\0' &&
         std::string_view(term) != "dumb";
}

} // namespace ostravel::cli
