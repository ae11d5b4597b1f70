#include "file_io.hpp"

#include "os/open_file.hpp"
#include "ostravel/paths.hpp"

#include <cerrno>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace ostravel::publish {

namespace {

Error io_error(const std::string& what, const std::filesystem::path& path, int code) {
  return Error::from_system(what + " " + display_path(path),
                            std::error_code(code, std::generic_category()));
}

} // namespace

Result<InputFile> InputFile::open(const std::filesystem::path& path) {
  std::FILE* file = os::open_file(path, false);
  if (file == nullptr)
    return fail(io_error("Cannot open", path, errno));
  return InputFile(file, path);
}

InputFile::InputFile(InputFile&& other) noexcept
    : m_file(std::exchange(other.m_file, nullptr)), m_path(std::move(other.m_path)) {}

InputFile::~InputFile() {
  if (m_file != nullptr)
    std::fclose(m_file);
}

Result<std::size_t> InputFile::read(std::span<std::byte> buffer) {
  std::size_t count = std::fread(buffer.data(), 1, buffer.size(), m_file);
  if (count < buffer.size() && std::ferror(m_file) != 0)
    return fail(io_error("Cannot read", m_path, errno));
  return count;
}

Result<OutputFile> OutputFile::create(const std::filesystem::path& path) {
  std::FILE* file = os::open_file(path, true);
  if (file == nullptr)
    return fail(io_error("Cannot create", path, errno));
  return OutputFile(file, path);
}

Result<OutputFile> OutputFile::create_private(const std::filesystem::path& path) {
  std::FILE* file = os::create_private_file(path);
  if (file == nullptr)
    return fail(io_error("Cannot create", path, errno));
  return OutputFile(file, path);
}

OutputFile::OutputFile(OutputFile&& other) noexcept
    : m_file(std::exchange(other.m_file, nullptr)), m_path(std::move(other.m_path)) {}

OutputFile::~OutputFile() {
  if (m_file != nullptr)
    std::fclose(m_file);
}

Result<void> OutputFile::write(std::span<const std::byte> data) {
  if (data.empty())
    return {};
  if (std::fwrite(data.data(), 1, data.size(), m_file) != data.size())
    return fail(io_error("Cannot write", m_path, errno));
  return {};
}

Result<void> OutputFile::close() {
  std::FILE* file = std::exchange(m_file, nullptr);
  if (file == nullptr)
    return {};
  bool flushed = std::fflush(file) == 0;
  int code = errno;
  bool closed = std::fclose(file) == 0;
  if (!flushed || !closed)
    return fail(io_error("Cannot write", m_path, flushed ? errno : code));
  return {};
}

Result<std::string> read_whole_file(const std::filesystem::path& path) {
  auto input = InputFile::open(path);
  if (!input)
    return fail(std::move(input).error());
  std::string content;
  std::vector<std::byte> buffer(std::size_t{64} * 1024);
  OSTRAVEL_TRY(input->read_blocks(buffer, [&](std::span<const std::byte> block) {
    content.append(reinterpret_cast<const char*>(block.data()), block.size());
    return Result<void>();
  }));
  return content;
}

} // namespace ostravel::publish
