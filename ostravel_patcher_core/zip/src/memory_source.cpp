/*
 * Serves positioned reads out of a caller's byte block, which is viewed and not copied, so the
 * block must outlive the source.
 */
#include "source.hpp"

#include <cstring>

namespace ostravel::zip::detail {
namespace {

class MemorySource final : public Source {
public:
  explicit MemorySource(std::span<const std::uint8_t> bytes) : m_bytes(bytes) {}
  [[nodiscard]] std::uint64_t size() const noexcept override { return m_bytes.size(); }
  [[nodiscard]] Result<void> read_at(std::uint64_t offset, std::span<std::uint8_t> out) override {
    // The subtraction runs only once the offset is known to be within the block, so it cannot
    // wrap: 10 bytes, offset 8 and 3 wanted fails because 3 > 2.
    if (offset > m_bytes.size() || out.size() > m_bytes.size() - offset)
      return fail("Cannot read zip archive (in memory): read past the end");
    if (!out.empty())
      std::memcpy(out.data(), m_bytes.data() + offset, out.size());
    return {};
  }

private:
  std::span<const std::uint8_t> m_bytes;
};

} // namespace

std::unique_ptr<Source> memory_source(std::span<const std::uint8_t> bytes) {
  return std::make_unique<MemorySource>(bytes);
}

} // namespace ostravel::zip::detail
