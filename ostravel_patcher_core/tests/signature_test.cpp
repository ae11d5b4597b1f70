// Signed manifests against a real loopback server: what a launcher built with keys
// accepts and refuses, the state file that stops a rollback, and the signature file's
// own format.
#include "ostravel/check.hpp"
#include "ostravel/freshness.hpp"
#include "ostravel/http.hpp"
#include "ostravel/patch.hpp"
#include "ostravel/signature.hpp"
#include "support/temp_dir.hpp"
#include "support/test_http_server.hpp"

#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using ostravel::testing::read_file;
using ostravel::testing::TempDir;
using ostravel::testing::TestHttpServer;
using ostravel::testing::write_file;

namespace ostravel {
namespace {

SigningKey new_key() {
  auto key = SigningKey::generate();
  EXPECT_TRUE(key);
  return std::move(*key);
}

std::string signature_of(const SigningKey& key, std::string_view manifest) {
  auto signature = key.sign(manifest);
  EXPECT_TRUE(signature);
  return signature ? signature_file_text(*signature) : std::string();
}

// A manifest of one file, "a.txt" holding "alpha", downloaded from `base_url`.
std::string manifest_text(const std::string& base_url, const std::string& generated_at_utc,
                          const std::string& expires_at_utc = "") {
  // SHA-256 of "alpha".
  constexpr std::string_view kAlphaSha256 =
      "8ed3f6ad685b959ead7022518e1af76cd816f8e8ec7ccdda1ed4018e8f2223f8";
  std::string text = R"({"version": "1.0.0", "generated_at_utc": ")" + generated_at_utc +
                     R"(", "base_url": ")" + base_url + R"(", )";
  if (!expires_at_utc.empty())
    text += R"("expires_at_utc": ")" + expires_at_utc + R"(", )";
  text += R"("files": [{"path": "a.txt", "size": 5, "sha256": ")" + std::string(kAlphaSha256) +
          R"("}]})";
  return text;
}

class SignedManifest : public ::testing::Test {
protected:
  SignedManifest() { server.set_route("/files/a.txt", {.body = "alpha"}); }

  PatcherConfig config_with(std::vector<std::string> keys) const {
    PatcherConfig config;
    config.linux_manifest_url = server.url("/manifest.json");
    config.windows_manifest_url = config.linux_manifest_url;
    config.install_dir = install.path().string();
    config.request_timeout_secs = 5;
    config.manifest_public_keys = std::move(keys);
    return config;
  }

  // Serves `manifest`, and `signature` as its .sig unless it is nothing (404).
  void serve(const std::string& manifest, std::optional<TestHttpServer::Response> signature) {
    server.set_route("/manifest.json", {.body = manifest});
    if (signature)
      server.set_route("/manifest.json.sig", *signature);
    else
      server.set_route("/manifest.json.sig", {.status = 404});
  }

  void serve_signed(const std::string& manifest, const SigningKey& key) {
    serve(manifest, TestHttpServer::Response{.body = signature_of(key, manifest)});
  }

  std::string base_url() const { return server.url("/files/"); }

  TestHttpServer server;
  TempDir install;
  SigningKey key_a = new_key();
  SigningKey key_b = new_key();
};

TEST_F(SignedManifest, FetchAcceptsOnlyWhatAKeyOfTheBuildSigned) {
  const std::string manifest = manifest_text(base_url(), "2026-12-01T00:00:00Z");
  std::string flipped = manifest;
  flipped[flipped.find("1.0.0")] = '2';
  const std::string expired =
      manifest_text(base_url(), "2026-12-01T00:00:00Z", "2026-12-02T00:00:00Z");
  const std::string not_yet_expired =
      manifest_text(base_url(), "2026-12-01T00:00:00Z", "2999-01-01T00:00:00Z");
  const std::string numeric_expiry = R"({"expires_at_utc": 20261202, )" + manifest.substr(1);
  const std::string a = key_a.public_key_base64();
  const std::string b = key_b.public_key_base64();
  using Response = TestHttpServer::Response;

  struct Case {
    std::string name;
    std::string served;
    std::optional<Response> signature;
    std::vector<std::string> keys;
    std::string error; // empty: accepted
  };
  const std::vector<Case> cases{
      {"valid signature", manifest, Response{.body = signature_of(key_a, manifest)}, {a}, ""},
      {"signature without its line break",
       manifest,
       Response{.body = signature_of(key_a, manifest).substr(0, 88)},
       {a},
       ""},
      {"one flipped byte",
       flipped,
       Response{.body = signature_of(key_a, manifest)},
       {a},
       "Manifest signature is invalid"},
      {"signature from another key",
       manifest,
       Response{.body = signature_of(key_b, manifest)},
       {a},
       "Manifest signature is invalid"},
      {"missing .sig", manifest, std::nullopt, {a}, "Manifest signature is missing"},
      {"empty .sig", manifest, Response{.body = ""}, {a}, "Manifest signature is missing"},
      {"malformed .sig",
       manifest,
       Response{.body = "not a signature\n"},
       {a},
       "Manifest signature is invalid"},
      {"oversized .sig",
       manifest,
       Response{.body = std::string(5000, 'A')},
       {a},
       "Manifest signature is invalid"},
      {"server error on .sig",
       manifest,
       Response{.status = 500},
       {a},
       "Manifest HTTP error: " + server.url("/manifest.json.sig")},
      {"two keys built in, signed by the second",
       manifest,
       Response{.body = signature_of(key_b, manifest)},
       {a, b},
       ""},
      {"expired",
       expired,
       Response{.body = signature_of(key_a, expired)},
       {a},
       "Manifest has expired"},
      {"expiry still ahead",
       not_yet_expired,
       Response{.body = signature_of(key_a, not_yet_expired)},
       {a},
       ""},
      {"no key built in ignores .sig and expiry", expired, Response{.body = "garbage"}, {}, ""},
      {"no key built in skips an expiry that is no text",
       numeric_expiry,
       Response{.body = "garbage"},
       {},
       ""},
      {"signed expiry that is no text",
       numeric_expiry,
       Response{.body = signature_of(key_a, numeric_expiry)},
       {a},
       "Manifest JSON was invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    serve(c.served, c.signature);
    server.clear_requests();
    const auto fetched = fetch_manifest(config_with(c.keys));
    if (c.error.empty()) {
      ASSERT_TRUE(fetched) << fetched.error().chain();
      EXPECT_EQ(fetched->version, c.served == flipped ? "2.0.0" : "1.0.0");
    } else {
      ASSERT_FALSE(fetched);
      EXPECT_EQ(fetched.error().message(), c.error);
    }
    // A build without keys does exactly what it did before signatures: one request.
    EXPECT_EQ(server.requests("/manifest.json.sig").size(), c.keys.empty() ? 0u : 1u);
  }
}

// The signature's URL is the manifest's with ".sig" on the path: a query (a channel, a
// token) goes to both requests, and a fragment is never sent.
TEST_F(SignedManifest, TheSignatureIsFetchedWithTheManifestUrlsQuery) {
  const std::string manifest = manifest_text(base_url(), "2026-12-01T00:00:00Z");
  serve_signed(manifest, key_a);
  for (const std::string suffix : {"?channel=beta", "?channel=beta&n=1#latest", "#latest"}) {
    SCOPED_TRACE(suffix);
    server.clear_requests();
    PatcherConfig config = config_with({key_a.public_key_base64()});
    config.linux_manifest_url += suffix;
    config.windows_manifest_url = config.linux_manifest_url;
    const auto fetched = fetch_manifest(config);
    ASSERT_TRUE(fetched) << fetched.error().chain();
    const auto query = suffix.substr(0, suffix.find('#'));
    const auto signature_requests = server.requests("/manifest.json.sig");
    ASSERT_EQ(signature_requests.size(), 1u);
    EXPECT_EQ(signature_requests[0].path, "/manifest.json.sig" + query);
    EXPECT_EQ(server.requests("/manifest.json")[0].path, "/manifest.json" + query);
  }
}

TEST(SignatureUrl, PutsTheSuffixOnThePathBeforeAQueryOrFragment) {
  struct Case {
    std::string_view manifest_url;
    std::string_view expected;
  };
  const Case cases[] = {
      {"https://h/a/manifest.json", "https://h/a/manifest.json.sig"},
      {"https://h/a/manifest.json?channel=beta", "https://h/a/manifest.json.sig?channel=beta"},
      {"https://h/a/manifest.json?channel=beta&n=1#top",
       "https://h/a/manifest.json.sig?channel=beta&n=1#top"},
      {"https://h/a/manifest.json#top", "https://h/a/manifest.json.sig#top"},
      {"https://h/a/manifest.json?", "https://h/a/manifest.json.sig?"},
      {"https://h/a/manifest.json?next=/b.json?c#d",
       "https://h/a/manifest.json.sig?next=/b.json?c#d"},
      {"https://user:pw@[::1]:8443/manifest.json?x=@y",
       "https://user:pw@[::1]:8443/manifest.json.sig?x=@y"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(signature_url(c.manifest_url), c.expected) << c.manifest_url;
}

TEST_F(SignedManifest, AnOlderSignedManifestIsRefusedUnlessARepairIsAllowedToTakeIt) {
  const std::vector<std::string> keys{key_a.public_key_base64()};
  const std::string newer = manifest_text(base_url(), "2026-12-08T00:00:00Z");
  const std::string older = manifest_text(base_url(), "2026-12-01T00:00:00Z");
  const auto no_events = [](const PatcherEvent&) {};
  const auto recorded_time = [&] { return read_install_state(install.path()).generated_at_utc; };

  serve_signed(newer, key_a);
  auto patched = run_patch(install.path(), config_with(keys), nullptr, no_events, false);
  ASSERT_TRUE(patched) << patched.error().chain();
  EXPECT_EQ(recorded_time(), "2026-12-08T00:00:00Z");
  EXPECT_FALSE(fs::exists(install / kInstallStateTemporaryName));

  serve_signed(older, key_a);
  const auto manifest = fetch_manifest(config_with(keys));
  ASSERT_TRUE(manifest) << manifest.error().chain();
  const auto check = plan_updates(install.path(), config_with(keys), *manifest, false);
  ASSERT_FALSE(check);
  EXPECT_EQ(check.error().message(), "Manifest is older than the installed build");
  // A repair is what a player clicks next: it must not perform the rollback either.
  for (const bool repair : {false, true}) {
    const auto refused = run_patch(install.path(), config_with(keys), nullptr, no_events, repair);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Manifest is older than the installed build");
  }
  EXPECT_EQ(recorded_time(), "2026-12-08T00:00:00Z");

  // Support staff roll back on purpose, and the older build is then the recorded one.
  PatcherConfig allowed = config_with(keys);
  allowed.allow_older_manifest = true;
  const auto refused = run_patch(install.path(), allowed, nullptr, no_events, false);
  ASSERT_FALSE(refused); // only a repair may
  const auto repaired = run_patch(install.path(), allowed, nullptr, no_events, true);
  ASSERT_TRUE(repaired) << repaired.error().chain();
  EXPECT_EQ(recorded_time(), "2026-12-01T00:00:00Z");
  EXPECT_TRUE(run_patch(install.path(), config_with(keys), nullptr, no_events, false));

  // Without keys nothing is compared.
  serve_signed(newer, key_a);
  EXPECT_TRUE(run_patch(install.path(), config_with(keys), nullptr, no_events, false));
  serve(older, std::nullopt);
  EXPECT_TRUE(run_patch(install.path(), config_with({}), nullptr, no_events, false));
}

TEST(SignatureFile, ReadsOneBase64LineOfSixtyFourBytes) {
  const auto key = new_key();
  const std::string line = signature_of(key, "manifest");
  ASSERT_EQ(line.size(), 89u);
  const std::string text = line.substr(0, 88);
  std::string stray_bits = text;
  // Before "==" the last character holds 2 bits of the signature and 4 that must be 0.
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  stray_bits[85] = kAlphabet[kAlphabet.find(stray_bits[85]) + 1];
  struct Case {
    std::string text;
    std::string error; // empty: read
  };
  const std::vector<Case> cases{
      {text + "\n", ""},
      {" " + text + "\r\n", ""},
      {"\n", "Manifest signature is missing"},
      {text.substr(0, 40) + " " + text.substr(40), "Manifest signature is invalid"},
      {text.substr(0, 84) + "====", "Manifest signature is invalid"},
      {text.substr(4), "Manifest signature is invalid"},
      {stray_bits, "Manifest signature is invalid"},
      {text + text, "Manifest signature is invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto read = read_signature_file(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(read) << read.error().message();
      EXPECT_EQ(signature_file_text(*read), line);
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().message(), c.error);
    }
  }
}

TEST(SignatureFile, KeysSurviveTheirPemAndBase64Forms) {
  const auto key = new_key();
  const auto pem = key.pem();
  ASSERT_TRUE(pem);
  EXPECT_TRUE(pem->starts_with("-----BEGIN PRIVATE KEY-----\n"));
  const auto again = SigningKey::from_pem(*pem);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->public_key_base64(), key.public_key_base64());
  EXPECT_TRUE(parse_public_key(key.public_key_base64()));
  EXPECT_FALSE(parse_public_key(key.public_key_base64().substr(4)));

  const auto not_ed25519 = SigningKey::from_pem("-----BEGIN PRIVATE KEY-----\nAAAA\n");
  ASSERT_FALSE(not_ed25519);
  EXPECT_EQ(not_ed25519.error().message(), "Not an Ed25519 private key in PEM");
}

} // namespace
} // namespace ostravel
