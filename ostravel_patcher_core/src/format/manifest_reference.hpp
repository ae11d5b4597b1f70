// The manifest reader driven by nlohmann::json's SAX parser instead of the core's
// own JSON reader: the same rules over a second, independent lexer. Private to the
// core; the manifest fuzz target compares the two.
#pragma once

#include "ostravel/manifest.hpp"

#include <string_view>

namespace ostravel {

// As parse_manifest; syntax errors carry nlohmann::json's wording, and nesting has
// no depth limit.
[[nodiscard]] Result<Manifest> parse_manifest_with_nlohmann(std::string_view document);

} // namespace ostravel
