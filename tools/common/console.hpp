// How the command-line tools talk to people: where progress may be drawn live.
#pragma once

#include <cstdio>

namespace ostravel::cli {

// True when `stream` may show a live progress line: a terminal whose TERM is set
// and is not "dumb" (a terminal that cannot erase a line). Otherwise progress is
// written as plain lines.
[[nodiscard]] bool shows_live_progress(std::FILE* stream);

} // namespace ostravel::cli
