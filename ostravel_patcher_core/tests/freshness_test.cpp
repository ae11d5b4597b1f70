// The time rules of signed manifests: UTC texts, expiry, and the install state file.
#include "ostravel/freshness.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace std::chrono;
using ostravel::testing::TempDir;
using ostravel::testing::write_file;

namespace ostravel {
namespace {

TEST(Freshness, UtcTimesReadOnlyInTheirOneForm) {
  const sys_seconds noon = sys_days(2026y / December / 16) + 12h;
  struct Case {
    std::string text;
    std::optional<sys_seconds> time;
  };
  // A fraction of a second is accepted but dropped, so 12:00:00.750 equals noon, while a dot
  // without digits is refused. The calendar is checked as well: 29 February exists in 2024 but not
  // in 2026, and hour 24 is out of range. Of the zone forms only "Z" is read, so even "+00:00"
  // fails.
  const std::vector<Case> cases{
      {"2026-12-16T12:00:00Z", noon},
      {"2026-12-16T12:00:00.750Z", noon},
      {"2024-02-29T00:00:00Z", sys_days(2024y / February / 29)},
      {"2026-02-29T00:00:00Z", std::nullopt},
      {"2026-12-16T24:00:00Z", std::nullopt},
      {"2026-12-16T12:00:00", std::nullopt},
      {"2026-12-16T12:00:00+00:00", std::nullopt},
      {"2026-12-16 12:00:00Z", std::nullopt},
      {"2026-12-16T12:00:00.Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_utc_time(c.text), c.time);
  }
  EXPECT_EQ(format_utc_time(noon), "2026-12-16T12:00:00Z");
}

TEST(Freshness, ExpiryIsPastTheTimeOrUnreadable) {
  const sys_seconds now = sys_days(2026y / December / 16);
  Manifest manifest;
  // A manifest that states no expiry does not expire.
  EXPECT_TRUE(check_manifest_expiry(manifest, now));
  // The limit is inclusive: a time equal to now still passes and one second earlier fails. A text
  // that cannot be read as a time is treated as expired, not as absent.
  for (const auto& [expires, accepted] : std::vector<std::pair<std::string, bool>>{
           {"2026-12-16T00:00:00Z", true},
           {"2026-12-15T23:59:59Z", false},
           {"next week", false},
       }) {
    SCOPED_TRACE(expires);
    manifest.expires_at_utc = expires;
    const auto checked = check_manifest_expiry(manifest, now);
    EXPECT_EQ(checked.has_value(), accepted);
    if (!checked) {
      EXPECT_EQ(checked.error().message(), "Manifest has expired");
    }
  }
}

TEST(Freshness, TheStateFileRecordsTheInstalledBuild) {
  TempDir install;
  Manifest manifest;
  manifest.generated_at_utc = "2026-12-01T00:00:00Z";
  // Nothing recorded, or a state file that is not ours: nothing to compare with.
  EXPECT_TRUE(check_not_older_than_installed(install.path(), manifest));
  write_file(install / kInstallStateName, "{\"generated_at_utc\": 5}");
  EXPECT_TRUE(check_not_older_than_installed(install.path(), manifest));

  Manifest newer = manifest;
  newer.generated_at_utc = "2026-12-08T00:00:00Z";
  // This also replaces the foreign state file written above, since the checks that follow compare
  // against the new time.
  ASSERT_TRUE(record_installed_build(install.path(), newer));
  EXPECT_TRUE(check_not_older_than_installed(install.path(), newer));
  // Once a time is recorded, a manifest with an empty or unreadable time is refused like an older
  // one. Otherwise, leaving the time out would get round the comparison. The build recorded itself
  // passes, so an equal time is not "older".
  for (const std::string generated : {"2026-12-01T00:00:00Z", "", "yesterday"}) {
    manifest.generated_at_utc = generated;
    const auto checked = check_not_older_than_installed(install.path(), manifest);
    ASSERT_FALSE(checked) << generated;
    EXPECT_EQ(checked.error().message(), "Manifest is older than the installed build");
  }
}

} // namespace
} // namespace ostravel
