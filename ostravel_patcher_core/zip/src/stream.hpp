// The two ends of one entry's decompression: compressed bytes read from the
// archive through a fixed buffer, and decompressed bytes counted, checksummed and
// handed to the sink.
#pragma once

#include "ostravel/error.hpp"
#include "ostravel/zip/zip_reader.hpp"
#include "source.hpp"

#include <cstdint>
#include <span>
#include <string>

namespace ostravel::zip::detail {

// "Zip entry <name>: <reason>".
[[nodiscard]] Error entry_error(const std::string& name, const std::string& reason);

class InputStream {
public:
  InputStream(Source& source, std::uint64_t offset, std::uint64_t length,
              std::span<std::uint8_t> buffer) noexcept
      : m_source(source), m_offset(offset), m_left(length), m_buffer(buffer) {}

  // The buffered unread bytes, refilled from the archive when none are left;
  // empty once the entry's compressed data is used up.
  [[nodiscard]] Result<std::span<const std::uint8_t>> available();
  void consume(std::size_t count) noexcept { m_begin += count; }
  [[nodiscard]] bool at_end() const noexcept { return m_begin == m_end && m_left == 0; }

private:
  Source& m_source;
  std::uint64_t m_offset;
  std::uint64_t m_left;
  std::span<std::uint8_t> m_buffer;
  std::size_t m_begin = 0;
  std::size_t m_end = 0;
};

class OutputStream {
public:
  OutputStream(const Sink& sink, std::uint64_t expected, const std::string& name) noexcept
      : m_sink(sink), m_expected(expected), m_name(name) {}

  // Passes `bytes` on; fails when the entry grows past its recorded size.
  [[nodiscard]] Result<void> write(std::span<const std::uint8_t> bytes);
  [[nodiscard]] std::uint64_t written() const noexcept { return m_written; }
  [[nodiscard]] std::uint32_t crc32() const noexcept { return m_crc; }
  [[nodiscard]] const std::string& name() const noexcept { return m_name; }

private:
  const Sink& m_sink;
  std::uint64_t m_expected;
  const std::string& m_name;
  std::uint64_t m_written = 0;
  std::uint32_t m_crc = 0;
};

} // namespace ostravel::zip::detail
