// The program the Windows tests start.
//   probe ARG...                 writes "record" beside itself: its working folder and
//                                its arguments as CommandLineToArgvW reads them (argv[0]
//                                included), each followed by a NUL, in UTF-8
//   probe --hold FILE READY      opens FILE without delete sharing, writes READY, and
//                                keeps the file open until it is ended
//   probe --paths OUT            writes the core's executable path and the per-user
//                                data folder to OUT, each followed by a NUL
// Every file is written under a temporary name and renamed, so it appears complete.
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#define WIN32_LEAN_AND_MEAN
#include "os/environment.hpp"
#include "ostravel/user_dirs.hpp"

#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

namespace fs = std::filesystem;

namespace {

std::string utf8(const std::wstring& wide) {
  std::u8string text = fs::path(wide).u8string();
  return {reinterpret_cast<const char*>(text.data()), text.size()};
}

std::vector<std::wstring> arguments() {
  int count = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  std::vector<std::wstring> args(argv, argv + count);
  ::LocalFree(argv);
  return args;
}

void write_whole(const fs::path& path, const std::string& content) {
  fs::path part = path;
  part += L".part";
  {
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    out << content;
  }
  fs::rename(part, path);
}

std::string field(const std::optional<fs::path>& path) {
  return (path ? utf8(path->native()) : std::string("(none)")) + '\0';
}

} // namespace

int main() {
  const std::vector<std::wstring> args = arguments();
  if (args.size() == 4 && args[1] == L"--hold") {
    const HANDLE file =
        ::CreateFileW(args[2].c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
      return 2;
    write_whole(args[3], "open");
    ::Sleep(INFINITE);
  }
  if (args.size() == 3 && args[1] == L"--paths") {
    write_whole(args[2], field(ostravel::os::executable_path()) + field(ostravel::user_data_dir()));
    return 0;
  }

  std::string record = utf8(fs::current_path().native()) + '\0';
  for (const std::wstring& arg : args)
    record += utf8(arg) + '\0';
  std::wstring self(32768, L'\0');
  self.resize(::GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size())));
  write_whole(fs::path(self).parent_path() / L"record", record);
  return 0;
}
