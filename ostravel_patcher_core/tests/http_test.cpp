#include "ostravel/http.hpp"
#include "ostravel/signature.hpp"
#include "support/temp_dir.hpp"
#include "support/test_http_server.hpp"

#include <filesystem>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <sys/stat.h>

namespace ostravel {
namespace {

using ::testing::HasSubstr;
using testing::TempDir;
using testing::TestHttpServer;

// A small valid manifest. It is longer than ten bytes, which the routes that stall or drop after
// byte 10 need in order to fail in the middle of the body.
constexpr std::string_view kManifest = R"({
  "version": "1.2.3", "channel": "test", "base_url": "https://cdn.example/build/",
  "files": [{"path": "Ostravel.pck", "size": 3, "sha256": "abc"}]
})";

// Both platform URLs are set to the same address, so the tests behave alike whichever one the
// platform picks. The limit of one second keeps the stalling routes quick and appears in the
// time-out messages expected below.
PatcherConfig config_for(const std::string& url) {
  PatcherConfig config;
  config.linux_manifest_url = url;
  config.windows_manifest_url = url;
  config.request_timeout_secs = 1;
  return config;
}

// The cause's message, or "" when there is none.
std::string cause_of(const Error& error) {
  return error.cause() != nullptr ? error.cause()->message() : "";
}

// `url` with a user name and password: "http://user:secret@127.0.0.1:<port>/...".
std::string with_password(std::string url) {
  return url.insert(url.find("://") + 3, "user:secret@");
}

TEST(UrlForDisplay, LeavesOutTheUserNameAndPasswordOnly) {
  struct Case {
    std::string_view url;
    std::string_view shown;
  };
  const Case cases[] = {
      {"https://cdn.example/b/manifest.json", "https://cdn.example/b/manifest.json"},
      {"https://user:secret@cdn.example/b/manifest.json", "https://cdn.example/b/manifest.json"},
      {"https://user@cdn.example/m.json", "https://cdn.example/m.json"},
      {"https://:secret@cdn.example/m.json", "https://cdn.example/m.json"},
      {"https://user:secret@cdn.example:8443/m.json?channel=beta",
       "https://cdn.example:8443/m.json?channel=beta"},
      {"https://user:secret@cdn.example", "https://cdn.example"},
      {"https://user:secret@cdn.example?x=1", "https://cdn.example?x=1"},
      {"https://user:secret@cdn.example#top", "https://cdn.example#top"},
      // A password with an unencoded '@' is hidden whole.
      {"https://user:p@ss@cdn.example/m.json", "https://cdn.example/m.json"},
      {"http://user:p%40ss@[::1]:8080/m.json", "http://[::1]:8080/m.json"},
      {"http://[2001:db8::1]:8080/m.json", "http://[2001:db8::1]:8080/m.json"},
      {"HTTPS://User:Secret@CDN.example/m.json", "HTTPS://CDN.example/m.json"},
      // An '@' in the path, query or fragment is no user information.
      {"https://cdn.example/builds/@latest/m.json", "https://cdn.example/builds/@latest/m.json"},
      {"https://cdn.example/m.json?owner=ops@studio.example",
       "https://cdn.example/m.json?owner=ops@studio.example"},
      {"https://cdn.example?owner=ops@studio.example",
       "https://cdn.example?owner=ops@studio.example"},
      {"https://cdn.example#ops@studio", "https://cdn.example#ops@studio"},
      // Without a scheme, curl reads the text from the host on.
      {"user:secret@cdn.example/m.json", "cdn.example/m.json"},
      {"cdn.example/builds/@latest/m.json", "cdn.example/builds/@latest/m.json"},
      {"/local/m@json", "/local/m@json"},
      {"", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(url_for_display(c.url), c.shown) << c.url;
}

TEST(FileDownloadUrl, EncodesEveryPieceOfThePath) {
  struct Case {
    std::string_view base;
    std::string_view path;
    std::string_view expected;
  };
  // White space around the base is trimmed, but spaces around the path are part of the file name
  // and become %20. The two are joined with a slash when the base does not end in one, so "b" and
  // "b/" give the same URL, "b//" keeps both slashes and an empty base leaves "/a.txt". Slashes in
  // the path stay as separators, while a backslash is an ordinary character and becomes %5C. Other
  // text is encoded byte by byte, so a two-byte UTF-8 letter yields two escapes.
  const Case cases[] = {
      {"https://cdn.example/b", "patches/data_01.pck", "https://cdn.example/b/patches/data_01.pck"},
      {"https://cdn.example/b/", "patches/data_01.pck",
       "https://cdn.example/b/patches/data_01.pck"},
      {" \t https://cdn.example/b/\n", "a.txt", "https://cdn.example/b/a.txt"},
      {"\xC2\xA0https://cdn.example/b\xE3\x80\x80", "a.txt", "https://cdn.example/b/a.txt"},
      {"", "a.txt", "/a.txt"},
      {"   ", "a.txt", "/a.txt"},
      {"https://cdn.example/b/", "my file+1.txt", "https://cdn.example/b/my%20file%2B1.txt"},
      {"https://cdn.example/b/", "100%.txt", "https://cdn.example/b/100%25.txt"},
      {"https://cdn.example/b/", "dir\\file.txt", "https://cdn.example/b/dir%5Cfile.txt"},
      {"https://cdn.example/b/", "d\xC3\xA9j\xC3\xA0/\xE2\x82\xAC.bin",
       "https://cdn.example/b/d%C3%A9j%C3%A0/%E2%82%AC.bin"},
      {"https://cdn.example/b/", "a//b/", "https://cdn.example/b/a//b/"},
      {"https://cdn.example/b/", " a-b_c.d~e ", "https://cdn.example/b/%20a-b_c.d~e%20"},
      {"https://cdn.example/b/", "?#&=:;@!$'()*,",
       "https://cdn.example/b/%3F%23%26%3D%3A%3B%40%21%24%27%28%29%2A%2C"},
      {"https://cdn.example/b//", "x", "https://cdn.example/b//x"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(file_download_url(c.base, c.path), c.expected) << c.base << " + " << c.path;
}

TEST(FetchManifest, ReturnsTheParsedDocumentAndSendsTheClientHeaders) {
  TestHttpServer server;
  server.set_route("/linux/manifest.json", {.body = std::string(kManifest)});
  const auto manifest = fetch_manifest(config_for(server.url("/linux/manifest.json")));
  ASSERT_TRUE(manifest) << manifest.error().chain();
  EXPECT_EQ(manifest->version, "1.2.3");
  EXPECT_EQ(manifest->base_url, "https://cdn.example/build/");
  ASSERT_EQ(manifest->files.size(), 1u);

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, "/linux/manifest.json");
  EXPECT_EQ(requests[0].header("User-Agent"), "Ostravel-Launcher/0.1");
  // "identity" asks the server not to compress the body, so the bytes that arrive are those of the
  // document itself.
  EXPECT_EQ(requests[0].header("Accept-Encoding"), "identity");
  // A manifest is fetched whole, so no part of it may be asked for.
  EXPECT_EQ(requests[0].header("Range"), std::nullopt);
}

TEST(FetchManifest, EachFailureHasItsMessageAndCause) {
  TestHttpServer server;
  // The body of an error answer never arrives: reading it would end in a time-out.
  server.set_route("/missing", {.status = 404, .body = "gone", .stall_after = 0});
  server.set_route("/broken", {.status = 500, .body = "oops"});
  server.set_route("/empty", {.body = ""});
  server.set_route("/not-json", {.body = "{\"base_url\": "});
  server.set_route("/blank-base", {.body = R"({"base_url": " \t ", "files": [
      {"path": "a.txt", "size": 1, "sha256": "00"}]})"});
  server.set_route("/silent", {.stall_before_headers = true});
  server.set_route("/stalls-mid-body", {.body = std::string(kManifest), .stall_after = 10});
  server.set_route("/drops-mid-body", {.body = std::string(kManifest), .drop_after = 10});

  std::string nothing_listening;
  {
    // The server lives only inside this block. Its URL outlives it and then names a port where
    // connecting is refused.
    TestHttpServer closed;
    nothing_listening = closed.url("/manifest.json");
  }

  struct Case {
    std::string url;
    std::string message;
    std::string cause; // a part of the cause's message; "" when there is no cause
  };
  // The message tells the stage that failed: no answer at all gives "Failed to request", an error
  // status gives "HTTP error", and a body that breaks off gives "Failed to read". The two
  // time-outs differ in the same way, by whether the headers had arrived. A "?" stands for a cause
  // that must exist but whose wording is left open.
  const Case cases[] = {
      {server.url("/missing"), "Manifest HTTP error: " + server.url("/missing"), "HTTP status 404"},
      {server.url("/broken"), "Manifest HTTP error: " + server.url("/broken"), "HTTP status 500"},
      {server.url("/empty"), "Manifest JSON was invalid", "?"},
      {server.url("/not-json"), "Manifest JSON was invalid", "?"},
      {server.url("/blank-base"), "Manifest base_url is empty", ""},
      {nothing_listening, "Failed to request manifest: " + nothing_listening,
       "Couldn't connect to server"},
      {server.url("/silent"), "Failed to request manifest: " + server.url("/silent"),
       "Operation timed out: no response within 1 second(s)"},
      {server.url("/stalls-mid-body"), "Failed to read manifest body",
       "Operation timed out: body not complete within 1 second(s)"},
      {server.url("/drops-mid-body"), "Failed to read manifest body", "Transferred a partial file"},
      {"notascheme://x/manifest.json", "Failed to request manifest: notascheme://x/manifest.json",
       "Unsupported protocol"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto result = fetch_manifest(config_for(c.url));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.message);
    // The empty case needs its own branch, because a search for an empty text succeeds in any
    // message and would not show that the cause is absent.
    if (c.cause.empty())
      EXPECT_EQ(result.error().cause(), nullptr);
    else if (c.cause == "?")
      EXPECT_NE(cause_of(result.error()), ""); // the JSON reader's own words
    else
      EXPECT_THAT(cause_of(result.error()), HasSubstr(c.cause));
  }
}

// A user name and password in the manifest URL go to the server as before; no message
// shows them, whichever request failed.
TEST(FetchManifest, SendsTheUrlsPasswordButNoMessageShowsIt) {
  TestHttpServer server;
  server.set_route("/manifest.json", {.body = std::string(kManifest)});
  server.set_route("/missing", {.status = 404, .stall_after = 0});
  server.set_route("/manifest.json.sig", {.status = 500});
  std::string nothing_listening;
  {
    TestHttpServer closed;
    nothing_listening = closed.url("/manifest.json");
  }

  const auto fetched = fetch_manifest(config_for(with_password(server.url("/manifest.json"))));
  ASSERT_TRUE(fetched) << fetched.error().chain();
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].header("Authorization"), "Basic dXNlcjpzZWNyZXQ="); // user:secret

  auto signed_config = config_for(with_password(server.url("/manifest.json")));
  const auto key = SigningKey::generate();
  ASSERT_TRUE(key);
  signed_config.manifest_public_keys = {key->public_key_base64()};
  struct Case {
    PatcherConfig config;
    std::string message;
  };
  const Case cases[] = {
      {config_for(with_password(nothing_listening)),
       "Failed to request manifest: " + nothing_listening},
      {config_for(with_password(server.url("/missing"))),
       "Manifest HTTP error: " + server.url("/missing")},
      {signed_config, "Manifest HTTP error: " + server.url("/manifest.json.sig")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const auto result = fetch_manifest(c.config);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.message);
    EXPECT_THAT(result.error().chain(), ::testing::Not(HasSubstr("secret")));
  }
}

TEST(FetchManifest, FollowsUpToTenRedirectsOverHttpOnly) {
  TestHttpServer server;
  server.set_route("/manifest.json", {.body = std::string(kManifest)});
  // Hop i leads to hop i-1 and hop 1 to the manifest, so starting at hop N takes N redirects:
  // /hop10 is just within the limit and /hop11 one beyond it. Odd hops answer 302 and even ones
  // 301, which covers both codes.
  for (int i = 1; i <= 11; ++i) {
    const std::string next = i == 1 ? "/manifest.json" : "/hop" + std::to_string(i - 1);
    server.set_route("/hop" + std::to_string(i),
                     {.status = i % 2 == 0 ? 301 : 302, .headers = {{"Location", next}}});
  }
  // The scheme must be checked on redirect targets too, or a server could make the client read a
  // local file.
  server.set_route("/to-file", {.status = 302, .headers = {{"Location", "file:///etc/passwd"}}});

  const auto ten = fetch_manifest(config_for(server.url("/hop10")));
  ASSERT_TRUE(ten) << ten.error().chain();
  EXPECT_EQ(ten->version, "1.2.3");
  EXPECT_EQ(server.requests("/manifest.json").size(), 1u);

  const auto eleven = fetch_manifest(config_for(server.url("/hop11")));
  ASSERT_FALSE(eleven);
  // The message names the URL that was configured, not the hop at which the chain was given up.
  EXPECT_EQ(eleven.error().message(), "Failed to request manifest: " + server.url("/hop11"));
  EXPECT_THAT(cause_of(eleven.error()), HasSubstr("redirects"));

  const auto to_file = fetch_manifest(config_for(server.url("/to-file")));
  ASSERT_FALSE(to_file);
  EXPECT_EQ(to_file.error().message(), "Failed to request manifest: " + server.url("/to-file"));
  EXPECT_THAT(cause_of(to_file.error()), HasSubstr("Unsupported protocol"));
}

TEST(FetchManifest, TrustsASelfSignedServerOnlyThroughTheExtraCaFile) {
  TestHttpServer server(TestHttpServer::Tls);
  server.set_route("/manifest.json", {.body = std::string(kManifest)});
  const std::string url = server.url("/manifest.json");
  ASSERT_TRUE(url.starts_with("https://127.0.0.1:"));

  // No extra CA file is set here, so the server's self-signed certificate has nothing to be
  // verified against.
  const auto refused = fetch_manifest(config_for(url));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Failed to request manifest: " + url);
  EXPECT_THAT(cause_of(refused.error()), HasSubstr("certificate"));

  auto config = config_for(url);
  // The server's own certificate serves as the CA file. The URL and the route are unchanged, so
  // this setting alone turns the refusal into a success.
  config.extra_ca_file = server.certificate_file().string();
  const auto accepted = fetch_manifest(config);
  ASSERT_TRUE(accepted) << accepted.error().chain();
  EXPECT_EQ(accepted->version, "1.2.3");
}

TEST(FetchManifest, RefusesABodyLargerThan64MiBAsItArrives) {
  TestHttpServer server;
  // One that never ends, and one whose Content-Length says too much before any byte
  // of the body is sent (reading it would end in a time-out).
  server.set_route("/endless", {.body = std::string(64 * 1024, ' '), .endless = true});
  // The announced length is 64 * 1024 * 1024 + 1 = 67,108,865 bytes, a single byte over the limit.
  server.set_route("/announced",
                   {.body = std::string(64 * 1024 * 1024 + 1, ' '), .stall_after = 0});
  for (const char* path : {"/endless", "/announced"}) {
    SCOPED_TRACE(path);
    auto config = config_for(server.url(path));
    config.request_timeout_secs = 30; // the size rule, not the time limit, must end it
    const auto result = fetch_manifest(config);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "Manifest is larger than 64 MiB");
    EXPECT_EQ(result.error().cause(), nullptr);
  }
}

TEST(FetchManifest, RefusesARedirectFromHttpsToHttpButFollowsHttpToHttps) {
  TestHttpServer secure(TestHttpServer::Tls);
  TestHttpServer plain;
  plain.set_route("/manifest.json", {.body = std::string(kManifest)});
  secure.set_route("/manifest.json", {.body = std::string(kManifest)});
  const std::string target = plain.url("/manifest.json");
  std::string upper_target = target;
  upper_target.replace(0, 4, "HTTP");
  secure.set_route("/down", {.status = 302, .headers = {{"Location", target}}});
  secure.set_route("/down-upper", {.status = 301, .headers = {{"Location", upper_target}}});
  secure.set_route("/down-with-password",
                   {.status = 302, .headers = {{"Location", with_password(target)}}});
  // Down through an https hop that an http URL led to.
  plain.set_route("/up-then-down", {.status = 302, .headers = {{"Location", secure.url("/down")}}});
  plain.set_route("/up", {.status = 302, .headers = {{"Location", secure.url("/manifest.json")}}});

  for (const std::string& url : {secure.url("/down"), secure.url("/down-upper"),
                                 secure.url("/down-with-password"), plain.url("/up-then-down")}) {
    SCOPED_TRACE(url);
    auto config = config_for(url);
    config.extra_ca_file = secure.certificate_file().string();
    const auto result = fetch_manifest(config);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "Failed to request manifest: " + url);
    EXPECT_EQ(cause_of(result.error()), "Refused redirect from https to http: " + target);
  }
  EXPECT_TRUE(plain.requests("/manifest.json").empty());

  auto config = config_for(plain.url("/up"));
  config.extra_ca_file = secure.certificate_file().string();
  const auto upgraded = fetch_manifest(config);
  ASSERT_TRUE(upgraded) << upgraded.error().chain();
  EXPECT_EQ(secure.requests("/manifest.json").size(), 1u);
}

TEST(BuildHttpClient, RejectsAnExtraCaFileWithoutCertificates) {
  TempDir dir;
  testing::write_file(dir / "empty.pem", "not a certificate\n");
  PatcherConfig config;
  config.extra_ca_file = (dir / "empty.pem").string();
  // The file can be read but holds no certificate. That is an error when the client is built, so a
  // wrong setting does not show up later as a failed handshake.
  const auto empty = build_http_client(config);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "CA file holds no certificate: " + config.extra_ca_file);

  // A missing file has a different message from an empty one, and it ends in the system's own text
  // for the failure.
  config.extra_ca_file = (dir / "absent.pem").string();
  const auto absent = build_http_client(config);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().message(),
            "Failed to read CA file: " + config.extra_ca_file + ": No such file or directory");

  // fetch_manifest hands the client's error on unchanged.
  config.linux_manifest_url = "http://127.0.0.1:9/manifest.json";
  // The client is built before any request, so the manifest URL plays no part here. Had it been
  // tried, the message would begin with "Failed to request manifest" instead.
  const auto fetched = fetch_manifest(config);
  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error().message(), absent.error().message());
}

// The CA file is read as every file of the core: a regular file only, never waited on,
// and no longer than 4 MiB.
TEST(BuildHttpClient, ReadsTheExtraCaFileOnlyWhenRegularAndAtMost4MiB) {
  TestHttpServer tls(TestHttpServer::Tls);
  const std::string certificate = testing::read_file(tls.certificate_file());
  ASSERT_FALSE(certificate.empty());
  TempDir dir;
  std::filesystem::create_directory(dir / "folder.pem");
  ASSERT_EQ(::mkfifo((dir / "fifo.pem").c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/zero", dir / "zero.pem");
  testing::write_file(dir / "largest.pem",
                      certificate + std::string(kCaFileLimit - certificate.size(), '\n'));
  testing::write_file(dir / "too-large.pem",
                      certificate + std::string(kCaFileLimit + 1 - certificate.size(), '\n'));

  struct Case {
    std::string file;
    std::string error; // "": accepted
  };
  const auto refused = [](const std::string& file, std::string_view why) {
    return "Failed to read CA file: " + file + ": " + std::string(why);
  };
  const std::string folder = (dir / "folder.pem").string();
  const std::string fifo = (dir / "fifo.pem").string();
  const std::string zero = (dir / "zero.pem").string();
  const std::string too_large = (dir / "too-large.pem").string();
  const Case cases[] = {
      {(dir / "largest.pem").string(), ""},
      {folder, refused(folder, "Not a regular file")},
      {fifo, refused(fifo, "Not a regular file")},
      {zero, refused(zero, "Not a regular file")},
      {"/dev/zero", refused("/dev/zero", "Not a regular file")},
      {too_large, "CA file is larger than 4 MiB: " + too_large},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    PatcherConfig config;
    config.extra_ca_file = c.file;
    const auto client = build_http_client(config);
    if (c.error.empty()) {
      EXPECT_TRUE(client) << client.error().chain();
    } else {
      ASSERT_FALSE(client);
      EXPECT_EQ(client.error().message(), c.error);
    }
  }
}

} // namespace
} // namespace ostravel
