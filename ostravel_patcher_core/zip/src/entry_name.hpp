// Entry names: the bytes of the central directory turned into UTF-8 text.
#pragma once

#include <string>
#include <string_view>

namespace ostravel::zip::detail {

// `bytes` read as code page 437, as UTF-8.
[[nodiscard]] std::string cp437_to_utf8(std::string_view bytes);

} // namespace ostravel::zip::detail
