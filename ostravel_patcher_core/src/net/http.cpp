#include "ostravel/http.hpp"

#include "base/text.hpp"
#include "net/client.hpp"
#include "net/tls_trust.hpp"

#include <algorithm>
#include <cstdint>

namespace ostravel {
namespace {

// Seconds as a duration that clock arithmetic cannot overflow (at most ten years).
std::chrono::seconds clamp_seconds(std::uint64_t value) {
  constexpr std::uint64_t kLongest = 10ull * 365 * 24 * 3600;
  return std::chrono::seconds(static_cast<std::int64_t>(std::min(value, kLongest)));
}

bool is_ascii_letter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// A URL scheme: a letter, then letters, digits, '+', '-' or '.'.
bool is_scheme(std::string_view text) {
  return !text.empty() && is_ascii_letter(text.front()) &&
         std::ranges::all_of(text.substr(1), [](char c) {
           return is_ascii_letter(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
         });
}

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

} // namespace

HttpClient::HttpClient(std::unique_ptr<net::Client> transport) noexcept
    : m_transport(std::move(transport)) {}
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;
HttpClient::~HttpClient() = default;

Result<HttpClient> build_http_client(const PatcherConfig& config) {
  net::ClientSettings settings{
      .connect_timeout = clamp_seconds(config.connect_timeout_secs),
      .stall_limit = clamp_seconds(config.request_timeout_secs),
      .slow_window = clamp_seconds(config.slow_transfer_window_secs),
      .slow_min_bytes = config.slow_transfer_min_bytes,
      .bytes_per_second = config.max_bytes_per_second,
      .parallel = config.max_parallel_downloads,
      .extra_roots = {},
  };
  if (!text::is_blank(config.extra_ca_file)) {
    OSTRAVEL_TRY_ASSIGN(settings.extra_roots, net::read_ca_file(config.extra_ca_file));
  }
  OSTRAVEL_TRY_ASSIGN(auto transport, net::Client::create(std::move(settings)));
  return HttpClient(std::move(transport));
}

std::string url_for_display(std::string_view url) {
  // The authority follows "<scheme>://" and ends where the path, query or fragment begins;
  // a user name and password end at its last '@'. An '@' later on is not one of theirs.
  std::size_t authority = 0;
  if (const auto separator = url.find("://");
      separator != std::string_view::npos && is_scheme(url.substr(0, separator)))
    authority = separator + 3;
  const std::size_t end = std::min(url.find_first_of("/?#", authority), url.size());
  const auto at = url.substr(authority, end - authority).rfind('@');
  if (at == std::string_view::npos)
    return std::string(url);
  return std::string(url.substr(0, authority)).append(url.substr(authority + at + 1));
}

std::string file_download_url(std::string_view base_url, std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string url(text::trim(base_url));
  if (!url.ends_with('/'))
    url += '/';
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '/' || is_unreserved(byte)) {
      url += c;
    } else {
      url += '%';
      url += kHex[byte >> 4];
      url += kHex[byte & 0x0F];
    }
  }
  return url;
}

} // namespace ostravel
