// ostravel-publish: turns a build folder into what an update server serves.
#include "file_io.hpp"
#include "ostravel/paths.hpp"
#include "publish.hpp"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr int kExitOk = 0;
constexpr int kExitError = 1;
constexpr int kExitUsage = 2;

constexpr std::string_view kUsage =
    "usage: ostravel-publish BUILD_DIR OUT_DIR --base-url URL [--version V] [--channel C]\n"
    "                        [--game NAME]\n"
    "                        [--package FOLDER[:extract_to=DIR][:marker=PATH][:delete-after]]...\n"
    "                        [--zip-method deflate|zstd|xz|bzip2|store] [--exclude GLOB]...\n"
    "                        [--sign-key KEY.pem] [--expires DAYS] [--json]\n"
    "       ostravel-publish keygen KEY.pem\n"
    "\n"
    "Writes OUT_DIR/manifest.json and every file it lists, so that OUT_DIR served as a\n"
    "static web site (at URL) is an update server for the build in BUILD_DIR.\n"
    "Each --package folder becomes one ZIP archive that the launcher extracts.\n"
    "--sign-key also writes OUT_DIR/manifest.json.sig, the manifest's Ed25519 signature;\n"
    "--expires DAYS makes launchers that verify it refuse the manifest after DAYS days.\n"
    "keygen makes a new signing key in KEY.pem and prints its public key.\n";

// The largest --expires, about a hundred years.
constexpr unsigned long kMaxExpiresDays = 36500;

int usage_error(const std::string& message) {
  std::cerr << "ostravel-publish: " << message << "\n" << kUsage;
  return kExitUsage;
}

std::string human_bytes(std::uint64_t bytes) {
  char text[32];
  if (bytes >= 1000 * 1000)
    std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
  else if (bytes >= 1000)
    std::snprintf(text, sizeof text, "%.1f kB", static_cast<double>(bytes) / 1e3);
  else
    std::snprintf(text, sizeof text, "%llu bytes", static_cast<unsigned long long>(bytes));
  return text;
}

// `ostravel-publish keygen KEY.pem`.
int run_keygen(const std::vector<std::string_view>& args) {
  if (args.size() != 1 || args[0].starts_with("--"))
    return usage_error("keygen expects KEY.pem");
  auto public_key = ostravel::publish::generate_key_file(std::string(args[0]));
  if (!public_key) {
    std::cerr << "ostravel-publish: " << public_key.error().message() << "\n";
    return kExitError;
  }
  std::cout << *public_key << "\n";
  return kExitOk;
}

} // namespace

int main(int argc, char** argv) {
  using namespace ostravel::publish;
  if (argc >= 2 && std::string_view(argv[1]) == "keygen")
    return run_keygen(std::vector<std::string_view>(argv + 2, argv + argc));
  PublishOptions options;
  std::vector<std::string> positional;
  bool json = false;
  bool have_base_url = false;
  std::vector<std::string_view> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // The value after an option; args[i] is argv[i + 1].
    auto value = [&]() -> const char* {
      if (i + 1 >= args.size())
        return nullptr;
      ++i;
      return argv[i + 1];
    };
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return kExitOk;
    }
    if (arg == "--json") {
      json = true;
    } else if (arg == "--base-url" || arg == "--version" || arg == "--channel" || arg == "--game" ||
               arg == "--package" || arg == "--zip-method" || arg == "--exclude" ||
               arg == "--sign-key" || arg == "--expires") {
      const char* text = value();
      if (text == nullptr)
        return usage_error(std::string(arg) + " needs a value");
      if (arg == "--base-url") {
        options.base_url = text;
        have_base_url = true;
      } else if (arg == "--version") {
        options.version = text;
      } else if (arg == "--channel") {
        options.channel = text;
      } else if (arg == "--game") {
        options.game = text;
      } else if (arg == "--exclude") {
        options.excludes.emplace_back(text);
      } else if (arg == "--sign-key") {
        options.sign_key = text;
      } else if (arg == "--expires") {
        char* end = nullptr;
        const unsigned long days = std::strtoul(text, &end, 10);
        if (*text < '1' || *text > '9' || *end != '\0' || days > kMaxExpiresDays)
          return usage_error("--expires needs a number of days from 1 to " +
                             std::to_string(kMaxExpiresDays));
        options.expires_days = static_cast<unsigned>(days);
      } else if (arg == "--zip-method") {
        auto method = parse_zip_method(text);
        if (!method)
          return usage_error("unknown ZIP method: " + std::string(text));
        options.zip_method = *method;
      } else {
        auto spec = parse_package_spec(text);
        if (!spec)
          return usage_error(spec.error().message());
        options.packages.push_back(std::move(*spec));
      }
    } else if (arg.starts_with("--") && arg.size() > 2) {
      return usage_error("unknown option: " + std::string(arg));
    } else {
      positional.emplace_back(arg);
    }
  }
  if (positional.size() != 2)
    return usage_error("expected BUILD_DIR and OUT_DIR");
  if (!have_base_url)
    return usage_error("--base-url is required");
  options.build_dir = positional[0];
  options.out_dir = positional[1];
  options.warn = [](const std::string& message) { std::cerr << "warning: " << message << "\n"; };

  auto summary = publish(options);
  if (!summary) {
    std::cerr << "ostravel-publish: " << summary.error().message() << "\n";
    for (const ostravel::Error* cause = summary.error().cause(); cause != nullptr;
         cause = cause->cause())
      std::cerr << "  caused by: " << cause->message() << "\n";
    return kExitError;
  }
  if (json) {
    nlohmann::ordered_json line;
    line["files"] = summary->files;
    line["packages"] = summary->packages;
    line["bytes"] = summary->bytes;
    line["seconds"] = summary->seconds;
    line["manifest"] = ostravel::display_path(summary->manifest);
    if (!summary->signature.empty())
      line["signature"] = ostravel::display_path(summary->signature);
    std::cout << line.dump() << "\n";
  } else {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.2f", summary->seconds);
    std::cout << "Published " << summary->files << (summary->files == 1 ? " file" : " files")
              << " and " << summary->packages << (summary->packages == 1 ? " package" : " packages")
              << " (" << human_bytes(summary->bytes) << ") in " << seconds
              << " s: " << ostravel::display_path(summary->manifest) << "\n";
    if (!summary->signature.empty())
      std::cout << "Signed: " << ostravel::display_path(summary->signature) << "\n";
  }
  return kExitOk;
}
