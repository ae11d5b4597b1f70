/*
 * Refills the compressed input in buffer-sized pieces within the entry's length, and limits,
 * counts and checksums the output before the sink gets it.
 */
#include "stream.hpp"

#include <algorithm>
#include <zlib.h>

namespace ostravel::zip::detail {

Error entry_error(const std::string& name, const std::string& reason) {
  return Error("Zip entry " + name + ": " + reason);
}

Result<std::span<const std::uint8_t>> InputStream::available() {
  // A refill overwrites the buffer, so it waits until every byte is consumed; spans returned
  // earlier are then stale.
  if (m_begin == m_end && m_left > 0) {
    const std::size_t count =
        static_cast<std::size_t>(std::min<std::uint64_t>(m_left, m_buffer.size()));
    OSTRAVEL_TRY(m_source.read_at(m_offset, m_buffer.first(count)));
    m_offset += count;
    m_left -= count;
    m_begin = 0;
    m_end = count;
  }
  return std::span<const std::uint8_t>(m_buffer.data() + m_begin, m_end - m_begin);
}

Result<void> OutputStream::write(std::span<const std::uint8_t> bytes) {
  if (bytes.empty())
    return {};
  // m_written never exceeds m_expected, so the subtraction cannot wrap. A block that is too long
  // is refused whole.
  if (bytes.size() > m_expected - m_written)
    return fail(entry_error(m_name, "the data is longer than the recorded size of " +
                                        std::to_string(m_expected) + " bytes"));
  m_crc = static_cast<std::uint32_t>(::crc32_z(m_crc, bytes.data(), bytes.size()));
  m_written += bytes.size();
  return m_sink(bytes);
}

} // namespace ostravel::zip::detail
