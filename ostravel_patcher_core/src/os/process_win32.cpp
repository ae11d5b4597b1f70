// Starting programs on Windows: CreateProcessW with a command line quoted by the
// rules of CommandLineToArgvW, handles closed at once (the process is not
// waited for and outlives the launcher).
#include "os/process.hpp"

#include <system_error>

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

namespace fs = std::filesystem;

namespace ostravel::os {

namespace {

[[nodiscard]] Error last_system_error() {
  return Error::from_system(
      std::error_code(static_cast<int>(::GetLastError()), std::system_category()));
}

[[nodiscard]] std::wstring widen(const std::string& utf8) {
  if (utf8.empty())
    return {};
  const int length =
      ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(),
                        length);
  return wide;
}

// Appends `arg` so that CommandLineToArgvW reads it back as one argument:
// quoted when it is empty or holds a blank or a quote; backslashes doubled only
// where they precede a quote.
void append_argument(std::wstring& line, const std::wstring& arg) {
  if (!line.empty())
    line += L' ';
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  std::size_t backslashes = 0;
  for (const wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"')
      line.append(backslashes * 2 + 1, L'\\');
    else
      line.append(backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

// `application`: the program's full path, or empty to let CreateProcessW find
// the first word of the command line by its search rules.
[[nodiscard]] Result<void> create_process(const std::wstring& application, std::wstring line,
                                          const wchar_t* working_dir) {
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!::CreateProcessW(application.empty() ? nullptr : application.c_str(), line.data(), nullptr,
                        nullptr, FALSE, 0, nullptr, working_dir, &startup, &process))
    return fail(last_system_error());
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);
  return {};
}

} // namespace

Result<void> start_detached(const fs::path& program, const std::vector<std::string>& args,
                            const fs::path& working_dir) {
  std::wstring line;
  append_argument(line, program.native());
  for (const std::string& arg : args)
    append_argument(line, widen(arg));
  return create_process(program.native(), std::move(line), working_dir.c_str());
}

Result<void> open_in_file_manager(const fs::path& folder) {
  std::wstring line = L"explorer";
  append_argument(line, folder.native());
  return create_process(L"", std::move(line), nullptr);
}

} // namespace ostravel::os
