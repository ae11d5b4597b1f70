// The built-in root certificates: the Mozilla root set, compiled into the library.
#pragma once

#include <span>

namespace ostravel {

// The PEM text of every built-in root certificate (generated at build time).
[[nodiscard]] std::span<const unsigned char> builtin_root_certificates() noexcept;

} // namespace ostravel
