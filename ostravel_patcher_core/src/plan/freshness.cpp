/*
 * Keeps a JSON record in the install folder of the installed build's time and file digests, and
 * judges by timestamps whether a manifest may be used. Reading is lenient: a missing, oversized or
 * malformed record gives an empty state, which the age check treats as nothing installed. Writing
 * replaces the whole record through a temporary file and reports failure. Times stay text in the
 * record and are parsed only to be compared.
 */
#include "ostravel/freshness.hpp"

#include "base/text.hpp"
#include "os/file.hpp"
#include "ostravel/paths.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <system_error>

namespace ostravel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// The state file holds a line per file of the build; anything longer is not ours.
constexpr std::size_t kStateFileLimit = 64 * 1024 * 1024;

// The value of `length` decimal digits at `text[at]`, or -1.
int digits_at(std::string_view text, std::size_t at, std::size_t length) {
  // The caller must keep the range inside the text. A sign or space is no digit, so -1 cannot be a
  // parsed value.
  int value = 0;
  for (std::size_t i = at; i < at + length; ++i) {
    if (text[i] < '0' || text[i] > '9')
      return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// The state file's text, or nothing.
std::optional<std::string> read_state_text(const fs::path& install_dir) {
  auto file = os::FileReader::open(install_dir / kInstallStateName);
  if (!file)
    return std::nullopt;
  std::string content;
  std::array<std::byte, 64 * 1024> block{};
  for (;;) {
    const auto count = file->read(block);
    // Tested before the append, so the text held never exceeds the limit; a failed read also drops
    // what came before it.
    if (!count || content.size() + *count > kStateFileLimit)
      return std::nullopt;
    if (*count == 0)
      break;
    content.append(reinterpret_cast<const char*>(block.data()), *count);
  }
  return content;
}

} // namespace

bool verifies_manifest_signatures(const PatcherConfig& config) noexcept {
  return !config.manifest_public_keys.empty();
}

std::optional<sys_seconds> parse_utc_time(std::string_view text) {
  // YYYY-MM-DDTHH:MM:SS, then an optional fraction, then "Z".
  if (text.size() < 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':' || text.back() != 'Z')
    return std::nullopt;
  // The 20 counts the 19 characters up to the seconds plus the Z: a 23-character text ending in
  // 00.25Z gives .25 here. The fraction is validated but not added to the result.
  const std::string_view fraction = text.substr(19, text.size() - 20);
  if (!fraction.empty() && (fraction.size() < 2 || fraction[0] != '.' ||
                            fraction.find_first_not_of("0123456789", 1) != std::string_view::npos))
    return std::nullopt;
  const int y = digits_at(text, 0, 4);
  const int mo = digits_at(text, 5, 2);
  const int d = digits_at(text, 8, 2);
  const int h = digits_at(text, 11, 2);
  const int mi = digits_at(text, 14, 2);
  const int s = digits_at(text, 17, 2);
  // Second 60 admits a leap second, and the sum below carries it: 23:59:60 becomes 00:00:00 of the
  // next day. Month and day need only the sign test, since date.ok() refuses month 13 or 30
  // February.
  if (y < 0 || mo < 0 || d < 0 || h < 0 || h > 23 || mi < 0 || mi > 59 || s < 0 || s > 60)
    return std::nullopt;
  const year_month_day date{year{y}, month{static_cast<unsigned>(mo)},
                            day{static_cast<unsigned>(d)}};
  if (!date.ok())
    return std::nullopt;
  return sys_days(date) + hours(h) + minutes(mi) + seconds(s);
}

std::string format_utc_time(sys_seconds time) {
  // Rounding down keeps the time of day non-negative before 1970: one second before the epoch is
  // 23:59:59 of the previous day.
  const auto day_start = floor<days>(time);
  const year_month_day date(day_start);
  const hh_mm_ss clock(time - day_start);
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                static_cast<int>(clock.seconds().count()));
  return text;
}

Result<void> check_manifest_expiry(const Manifest& manifest, sys_seconds now) {
  if (manifest.expires_at_utc.empty())
    return {};
  const auto expires = parse_utc_time(manifest.expires_at_utc);
  // An expiry that cannot be parsed counts as expired; the exact second of expiry is still
  // accepted.
  if (!expires || now > *expires)
    return fail("Manifest has expired");
  return {};
}

std::string installed_file_key(std::string_view manifest_path) {
  std::string key = display_path(local_relative_path(manifest_path));
  // Keys use forward slashes on every platform, so on Windows a\b is recorded as a/b. Lookups must
  // build their key here to match.
  if constexpr (fs::path::preferred_separator != '/')
    std::replace(key.begin(), key.end(), static_cast<char>(fs::path::preferred_separator), '/');
  return key;
}

InstallState read_install_state(const fs::path& install_dir) {
  InstallState state;
  const auto text = read_state_text(install_dir);
  if (!text)
    return state;
  // With exceptions off, a parse failure yields a discarded value, which is not an object either.
  const auto json = nlohmann::json::parse(*text, nullptr, false);
  if (!json.is_object())
    return state;
  if (const auto time = json.find("generated_at_utc"); time != json.end() && time->is_string())
    state.generated_at_utc = time->get<std::string>();
  if (const auto files = json.find("files"); files != json.end() && files->is_object())
    for (const auto& [key, digest] : files->items())
      if (digest.is_string())
        state.files.emplace(key, digest.get<std::string>());
  return state;
}

Result<void> write_install_state(const fs::path& install_dir, const InstallState& state) {
  nlohmann::json json = nlohmann::json::object();
  if (!state.generated_at_utc.empty())
    json["generated_at_utc"] = state.generated_at_utc;
  if (!state.files.empty())
    json["files"] = state.files;
  // Keys and digests are text the manifest brought: invalid UTF-8 is replaced rather
  // than refused.
  const std::string text =
      json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  // Written beside the state file, synced and renamed over it, through the open
  // install folder, so that a reader sees the old or the new state and a link is
  // replaced.
  OSTRAVEL_TRY_ASSIGN(const auto install, os::Folder::open_install(install_dir, false));
  const fs::path target = kInstallStateName;
  const fs::path temporary = kInstallStateTemporaryName;
  // The lambda brings every early return to one place, where the temporary file is removed. The
  // data is synced before the rename so that a crash cannot leave the final name on incomplete
  // content; the folder sync then makes the rename itself durable.
  auto written = [&]() -> Result<void> {
    OSTRAVEL_TRY(install.remove_file(temporary));
    OSTRAVEL_TRY_ASSIGN(auto file, install.create_file(temporary, os::kFileMode));
    OSTRAVEL_TRY(file.write(std::string_view(text)));
    OSTRAVEL_TRY(file.sync());
    OSTRAVEL_TRY(file.close());
    OSTRAVEL_TRY(install.rename(temporary, install, target));
    return install.sync();
  }();
  if (!written) {
    (void)install.remove_file(temporary);
    return fail(Error::wrap("Cannot write " + display_path(install_dir / target),
                            std::move(written).error()));
  }
  return {};
}

Result<void> check_not_older_than_installed(const fs::path& install_dir, const Manifest& manifest) {
  const InstallState state = read_install_state(install_dir);
  const auto installed = parse_utc_time(state.generated_at_utc);
  if (!installed)
    return {};
  const auto generated = parse_utc_time(manifest.generated_at_utc);
  // Once a time is recorded, a manifest without a readable one is refused too. Equal times pass,
  // so the installed build can be checked again: with 10:00:00 recorded, 09:59:59 fails.
  if (!generated || *generated < *installed)
    return fail(Error(ErrorKind::older_build, "Manifest is older than the installed build"));
  return {};
}

Result<void> record_installed_build(const fs::path& install_dir, const Manifest& manifest) {
  // Read first because the write replaces the whole file, and the recorded digests would be lost.
  InstallState state = read_install_state(install_dir);
  state.generated_at_utc = manifest.generated_at_utc;
  return write_install_state(install_dir, state);
}

} // namespace ostravel
