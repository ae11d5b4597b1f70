#include "base/text.hpp"
#include "download/queue.hpp"
#include "ostravel/download.hpp"
#include "ostravel/sha256.hpp"

namespace ostravel {

std::filesystem::path staged_path(const std::filesystem::path& staging_dir,
                                  const ManifestFile& entry) {
  Sha256 identity;
  const auto add = [&identity](std::string_view part) {
    identity.update(part);
    identity.update("\n");
  };
  add(entry.path);
  add(text::decimal(entry.size));
  std::string digest = entry.sha256;
  for (char& c : digest)
    c = text::to_lower_ascii(c);
  add(digest);
  constexpr std::size_t kNameDigits = 32;
  return staging_dir / (identity.finish().substr(0, kNameDigits) + ".download");
}

std::vector<std::string> download_sources(const Manifest& manifest) {
  std::vector<std::string> sources{manifest.base_url};
  for (const std::string& mirror : manifest.mirror_urls)
    if (!text::is_blank(mirror))
      sources.push_back(mirror);
  return sources;
}

Result<void> download_file(HttpClient& client, const ManifestFile& entry, const std::string& url,
                           const std::filesystem::path& staged, std::uint32_t attempts,
                           RunCounters& counters, const PauseFlag* pause,
                           const EventCallback& on_event) {
  DownloadQueue queue(client, {.attempts = attempts, .parallel = 1}, counters, pause, on_event);
  return queue.wait(queue.add(entry, url, staged));
}

} // namespace ostravel
