// ostravel-publish: turns a build folder into what an update server serves.
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "file_io.hpp"
#include "ostravel/paths.hpp"
#include "publish.hpp"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitError = 1;
constexpr int kExitUsage = 2;

constexpr std::string_view kUsage =
    "usage: ostravel-publish BUILD_DIR OUT_DIR --base-url URL [--version V] [--channel C]\n"
    "                        [--game NAME]\n"
    "                        [--package FOLDER[:extract_to=DIR][:marker=PATH][:delete-after]]...\n"
    "                        [--zip-method deflate|zstd|xz|bzip2|store] [--exclude GLOB]...\n"
    "                        [--json]\n"
    "\n"
    "Writes OUT_DIR/manifest.json and every file it lists, so that OUT_DIR served as a\n"
    "static web site (at URL) is an update server for the build in BUILD_DIR.\n"
    "Each --package folder becomes one ZIP archive that the launcher extracts.\n";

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

} // namespace

int main(int argc, char** argv) {
  using namespace ostravel::publish;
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
               arg == "--package" || arg == "--zip-method" || arg == "--exclude") {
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
    std::cout << line.dump() << "\n";
  } else {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.2f", summary->seconds);
    std::cout << "Published " << summary->files << (summary->files == 1 ? " file" : " files")
              << " and " << summary->packages
              << (summary->packages == 1 ? " package" : " packages") << " ("
              << human_bytes(summary->bytes) << ") in " << seconds << " s: "
              << ostravel::display_path(summary->manifest) << "\n";
  }
  return kExitOk;
}
