// The ZIP format's record signatures and the fields that both sides of an archive
// name (PKWARE's APPNOTE.TXT): one home for the archive reader and the publisher's
// writer.
#pragma once

#include <cstdint>

namespace ostravel::zip {

inline constexpr std::uint32_t kLocalHeaderSignature = 0x04034b50;
inline constexpr std::uint32_t kCentralHeaderSignature = 0x02014b50;
inline constexpr std::uint32_t kEndSignature = 0x06054b50;
inline constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
inline constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
// The extra field that holds the 64-bit sizes and offset.
inline constexpr std::uint16_t kZip64ExtraId = 0x0001;
// General-purpose flag bit 11: the entry's name is UTF-8.
inline constexpr std::uint16_t kUtf8NameFlag = 1U << 11;

} // namespace ostravel::zip
