/*
 * Checks how manifest text becomes a Manifest and how a Manifest becomes text again, all in memory
 * with no files or server. Accepted documents are mostly compared as whole structs with ==, so a
 * field filled by mistake shows up as well as one that was missed. Rejected documents sit in
 * tables that pair each one with its exact error text, so rewording a message in the parser breaks
 * a test here. The object, array and round-trip tests each parse the shared sample kFullManifest
 * anew, so no test depends on another having run.
 */
#include "ostravel/manifest.hpp"

#include <cstdint>
#include <gtest/gtest.h>
#include <limits>
#include <string>
#include <string_view>

namespace ostravel {
namespace {

// Between them the two entries give all 14 entry fields a value other than the default: the plain
// file carries the executable flag and the chunk fields, the package the type and extraction
// fields. Digests such as "aa" and "BB" are accepted, so parsing checks neither their length nor
// their letter case. A value changed here must also be changed in ReadsEveryField and in the array
// text of ArrayFormMatchesObjectForm.
constexpr std::string_view kFullManifest = R"({
  "manifest_version": 3,
  "game": "Ostravel",
  "channel": "test",
  "version": "0.4.2",
  "generated_at_utc": "2026-12-01T10:00:00Z",
  "base_url": "https://cdn.example/build/",
  "entry": "Ostravel.exe",
  "delete_unknown_patch_files": true,
  "protected_dirs": ["saves", "config"],
  "file_count": 2,
  "total_size": 30,
  "files": [
    {"path": "Ostravel.exe", "size": 10, "sha256": "aa", "executable": true,
     "chunk_index": "Ostravel.exe.ostravel-chunks", "chunk_index_size": 58,
     "chunk_index_sha256": "cc", "chunk_blocks": "Ostravel.exe.ostravel-blocks"},
    {"type": "zip_extract", "path": "packages/data.zip", "size": 20, "sha256": "BB",
     "extract_to": "data", "install_marker": "data/.installed", "delete_after_extract": true,
     "display_name": "Game data", "contained_files": 985}
  ]
})";

TEST(Manifest, ReadsEveryField) {
  const auto manifest = parse_manifest(kFullManifest);
  // ASSERT rather than EXPECT, because the lines below dereference the result and must not run
  // after a failure. The streamed operand is evaluated only when the assertion fails, so error()
  // is not called on a good result.
  ASSERT_TRUE(manifest) << manifest.error().message();
  EXPECT_EQ(manifest->manifest_version, 3);
  EXPECT_EQ(manifest->game, "Ostravel");
  EXPECT_EQ(manifest->channel, "test");
  EXPECT_EQ(manifest->version, "0.4.2");
  EXPECT_EQ(manifest->generated_at_utc, "2026-12-01T10:00:00Z");
  EXPECT_EQ(manifest->base_url, "https://cdn.example/build/");
  EXPECT_EQ(manifest->entry, "Ostravel.exe");
  EXPECT_TRUE(manifest->delete_unknown_patch_files);
  EXPECT_EQ(manifest->protected_dirs, (std::vector<std::string>{"saves", "config"}));
  EXPECT_EQ(manifest->file_count, 2U);
  EXPECT_EQ(manifest->total_size, 30U);
  ASSERT_EQ(manifest->files.size(), 2U);

  // Fields not set here keep their defaults and still take part in the comparison. The document
  // gives this entry no `type`, so the check also proves that a missing type reads as an empty
  // one.
  ManifestFile exe;
  exe.path = "Ostravel.exe";
  exe.size = 10;
  exe.sha256 = "aa";
  exe.executable = true;
  exe.chunk_index = "Ostravel.exe.ostravel-chunks";
  exe.chunk_index_size = 58;
  exe.chunk_index_sha256 = "cc";
  exe.chunk_blocks = "Ostravel.exe.ostravel-blocks";
  EXPECT_EQ(manifest->files[0], exe);

  // The executable flag and the chunk fields stay at their defaults, which shows that nothing from
  // the first entry carries over into the second. The digest must come back as "BB", with its
  // upper case kept.
  ManifestFile package;
  package.type = "zip_extract";
  package.path = "packages/data.zip";
  package.size = 20;
  package.sha256 = "BB";
  package.extract_to = "data";
  package.install_marker = "data/.installed";
  package.delete_after_extract = true;
  package.display_name = "Game data";
  package.contained_files = 985;
  EXPECT_EQ(manifest->files[1], package);
}

// In the array form position alone names a value, so the order of the fields is part of the
// format. An entry starts with its type, which is why the plain file has to write "" before its
// path. The second entry stops after its ninth value, 985, and the five fields behind it take
// their defaults.
TEST(Manifest, ArrayFormMatchesObjectForm) {
  const auto from_arrays = parse_manifest(
      R"([3, "Ostravel", "test", "0.4.2", "2026-12-01T10:00:00Z", "https://cdn.example/build/",
          "Ostravel.exe", true, ["saves", "config"], 2, 30,
          [["", "Ostravel.exe", 10, "aa", "", "", false, "", 0, true,
            "Ostravel.exe.ostravel-chunks", 58, "cc", "Ostravel.exe.ostravel-blocks"],
           ["zip_extract", "packages/data.zip", 20, "BB", "data", "data/.installed", true,
            "Game data", 985]]])");
  ASSERT_TRUE(from_arrays) << from_arrays.error().message();
  // Equality with the object form catches two neighbouring values of the same type being swapped,
  // such as `extract_to` and `install_marker`, which would still parse without an error.
  EXPECT_EQ(*from_arrays, *parse_manifest(kFullManifest));

  // Values missing at the end take their defaults.
  const auto short_form = parse_manifest(R"([-1, "g"])");
  // Only the first two positions are given, so the whole manifest but `manifest_version` and
  // `game` must equal a default-constructed one. No manifest key is required; `path` and `sha256`
  // are required only inside an entry.
  ASSERT_TRUE(short_form);
  Manifest expected;
  expected.manifest_version = -1;
  expected.game = "g";
  EXPECT_EQ(*short_form, expected);
}

TEST(Manifest, DefaultsAndAcceptedEdges) {
  // Space, tab, carriage return and line feed may surround the document, and an empty object is a
  // complete manifest.
  const auto empty = parse_manifest(" \t\r\n{}\n ");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, Manifest{});

  struct Case {
    std::string_view document;
    std::int64_t manifest_version;
  };
  // The first two rows are the exact ends of the signed 64-bit range; one step beyond either is
  // refused in RejectsBrokenRulesWithADescription. The third shows that unknown keys may hold null
  // or a number with an exponent, which known keys refuse. The last has no version, so it expects
  // the default 0.
  const Case cases[] = {
      {R"({"manifest_version": -9223372036854775808})", std::numeric_limits<std::int64_t>::min()},
      {R"({"manifest_version": 9223372036854775807})", std::numeric_limits<std::int64_t>::max()},
      {R"({"manifest_version": -5, "x": {"a": [1, {"b": null}], "c": 1.5e3}, "y": null})", -5},
      {R"({"base_url": "  https://x/  ", "files": [], "protected_dirs": []})", 0},
  };
  for (const Case& c : cases) {
    const auto manifest = parse_manifest(c.document);
    ASSERT_TRUE(manifest) << c.document << ": " << manifest.error().message();
    EXPECT_EQ(manifest->manifest_version, c.manifest_version) << c.document;
  }

  // The size is 2^64 - 1, the largest unsigned 64-bit value, and must not pass through a signed or
  // floating-point type on the way. The entry also shows that an empty `sha256` counts as present,
  // and that unknown keys are skipped inside entries too.
  const auto big = parse_manifest(
      R"({"files": [{"path": "a", "sha256": "", "size": 18446744073709551615, "extra": [[]]}]})");
  ASSERT_TRUE(big) << big.error().message();
  EXPECT_EQ(big->files[0].size, std::numeric_limits<std::uint64_t>::max());
  // Spaces around the address are kept as they are: the parser does not trim strings.
  EXPECT_EQ(parse_manifest(R"({"base_url": "  https://x/  "})")->base_url, "  https://x/  ");
}

// Each document breaks a rule of the format while most are well-formed JSON, so these messages
// name the key or the entry index instead of a line and column. Entries are numbered from 0.
TEST(Manifest, RejectsBrokenRulesWithADescription) {
  struct Case {
    std::string_view document;
    std::string_view message;
  };
  // An array entry is reported at the first required value it lacks: ["", "a", 1] has type, path
  // and size, so it ends before `sha256`, while [] is reported for `path` because the type may be
  // missing. The entry and manifest arrays that are too long hold 15 values each. Repeating a key
  // is an error even when both values are equal, and 1.0 is no integer although its value is
  // whole. 18446744073709551616 is 2^64, one more than an unsigned field holds.
  const Case cases[] = {
      // Required keys, in either form.
      {R"({"files": [{"path": "a", "sha256": "x"}, {"path": "b"}]})",
       "missing key `sha256` in files[1]"},
      {R"({"files": [{"sha256": "x"}]})", "missing key `path` in files[0]"},
      {R"({"files": [["", "a", 1]]})", "files[0] ends before `sha256`"},
      {R"({"files": [[""]]})", "files[0] ends before `path`"},
      {R"({"files": [[]]})", "files[0] ends before `path`"},
      {R"({"files": [["", "a", 1, "x", "", "", false, "", 0, false, "", 0, "", "", 1]]})",
       "files[0] has more than 14 values"},
      {R"([0, "", "", "", "", "", "", false, [], 0, 0, [], "", [], 1])",
       "the manifest array has more than 14 values"},
      // Duplicates, also of unknown keys and inside skipped values.
      {R"({"files": [], "files": []})", "duplicate key `files`"},
      {R"({"game": "a", "game": "a"})", "duplicate key `game`"},
      {R"({"files": [{"path": "a", "sha256": "x", "size": 1, "size": 1}]})",
       "duplicate key `size` in files[0]"},
      {R"({"extra": 1, "extra": 1})", "duplicate key `extra`"},
      {R"({"files": [{"path": "a", "sha256": "x", "note": 1, "note": 2}]})",
       "duplicate key `note` in files[0]"},
      {R"({"extra": {"a": {}, "a": []}})", "duplicate key `a` inside the value of `extra`"},
      // Null is never accepted for a known key.
      {R"({"game": null})", "invalid value for `game`: expected a string, got null"},
      {R"({"files": null})", "invalid value for `files`: expected an array of entries, got null"},
      {R"({"files": [{"path": "a", "sha256": "x", "size": null}]})",
       "invalid value for `size` in files[0]: expected an unsigned integer, got null"},
      {R"({"files": [null]})", "files[0] must be an object or array, not null"},
      {R"({"protected_dirs": ["a", null]})",
       "invalid value for protected_dirs[1]: expected a string, got null"},
      // Integers: no quotes, fractions, exponents; ranges.
      {R"({"files": [{"path": "a", "sha256": "x", "size": "12"}]})",
       "invalid value for `size` in files[0]: expected an unsigned integer, got a string"},
      {R"({"files": [{"path": "a", "sha256": "x", "size": -1}]})",
       "invalid value for `size` in files[0]: expected an unsigned integer, got a negative number"},
      {R"({"files": [{"path": "a", "sha256": "x", "size": 1.5}]})",
       "invalid value for `size` in files[0]: expected an unsigned integer, got a number with a "
       "fraction or exponent"},
      {R"({"file_count": 1e3})",
       "invalid value for `file_count`: expected an unsigned integer, got a number with a "
       "fraction or exponent"},
      {R"({"total_size": 1.0})",
       "invalid value for `total_size`: expected an unsigned integer, got a number with a "
       "fraction or exponent"},
      {R"({"total_size": 18446744073709551616})",
       "invalid value for `total_size`: expected an unsigned integer, got an integer out of range"},
      {R"({"manifest_version": 9223372036854775808})",
       "invalid value for `manifest_version`: expected a signed 64-bit integer, got an integer "
       "out of range"},
      {R"({"manifest_version": -9223372036854775809})",
       "invalid value for `manifest_version`: expected a signed 64-bit integer, got an integer "
       "out of range"},
      // Booleans and other types.
      {R"({"delete_unknown_patch_files": 1})",
       "invalid value for `delete_unknown_patch_files`: expected true or false, got a number"},
      {R"({"files": [{"path": "a", "sha256": "x", "executable": "true"}]})",
       "invalid value for `executable` in files[0]: expected true or false, got a string"},
      {R"({"files": {}})",
       "invalid value for `files`: expected an array of entries, got an object"},
      {R"({"protected_dirs": "saves"})",
       "invalid value for `protected_dirs`: expected an array of strings, got a string"},
      {R"({"version": 4})", "invalid value for `version`: expected a string, got a number"},
      {R"({"files": [{"path": "a", "sha256": "x", "chunk_index_size": "58"}]})",
       "invalid value for `chunk_index_size` in files[0]: expected an unsigned integer, got a "
       "string"},
      {R"({"files": [{"path": ["a"], "sha256": "x"}]})",
       "invalid value for `path` in files[0]: expected a string, got an array"},
      {R"({"files": [7]})", "files[0] must be an object or array, not a number"},
      {R"("manifest")", "the manifest must be a JSON object or array, not a string"},
      // The document itself.
      {"\xEF\xBB\xBF{}", "byte-order mark at the start of the document (not allowed)"},
  };
  for (const Case& c : cases) {
    const auto manifest = parse_manifest(c.document);
    ASSERT_FALSE(manifest) << c.document;
    EXPECT_EQ(manifest.error().message(), c.message) << c.document;
    // A parse error stands alone: its message says everything and no inner error is chained to it.
    EXPECT_EQ(manifest.error().cause(), nullptr);
  }
}

// A launcher that verifies no signatures reads `expires_at_utc` as an unknown key:
// skipped whatever its type, with the duplicate rule and well-formed JSON still required.
TEST(Manifest, ExpiryIsReadOrSkippedAsAsked) {
  // Every document is parsed in both modes, and an empty error text marks a mode in which it must
  // be accepted.
  struct Case {
    std::string_view document;
    std::string_view read_error;    // "": read, and the expiry is "2027-01-01T00:00:00Z"
    std::string_view skipped_error; // "": read, with no expiry
  };
  // The modes differ in when they stop. Reading refuses a value of the wrong type as soon as it
  // sees the type, so {"a": 1, "a": 2} is reported as an object and [1,] as an array. Skipping has
  // to walk through the value to find its end, and so meets the repeated `a` or the missing value
  // at column 23, the closing bracket. A repeated `expires_at_utc` and a 15th array value fail in
  // both modes.
  const Case cases[] = {
      {R"({"expires_at_utc": "2027-01-01T00:00:00Z"})", "", ""},
      {R"({"expires_at_utc": 20270101})",
       "invalid value for `expires_at_utc`: expected a string, got a number", ""},
      {R"({"expires_at_utc": null})",
       "invalid value for `expires_at_utc`: expected a string, got null", ""},
      {R"({"expires_at_utc": false})",
       "invalid value for `expires_at_utc`: expected a string, got a boolean", ""},
      {R"({"expires_at_utc": {"at": ["2027", 1]}})",
       "invalid value for `expires_at_utc`: expected a string, got an object", ""},
      {R"({"expires_at_utc": ["2027-01-01T00:00:00Z"]})",
       "invalid value for `expires_at_utc`: expected a string, got an array", ""},
      {R"([0, "", "", "", "", "", "", false, [], 0, 0, [], "2027-01-01T00:00:00Z"])", "", ""},
      {R"([0, "", "", "", "", "", "", false, [], 0, 0, [], {"at": 1}])",
       "invalid value for `expires_at_utc`: expected a string, got an object", ""},
      {R"({"expires_at_utc": "2027-01-01T00:00:00Z", "expires_at_utc": 1})",
       "duplicate key `expires_at_utc`", "duplicate key `expires_at_utc`"},
      {R"({"expires_at_utc": {"a": 1, "a": 2}})",
       "invalid value for `expires_at_utc`: expected a string, got an object",
       "duplicate key `a` inside the value of `expires_at_utc`"},
      {R"([0, "", "", "", "", "", "", false, [], 0, 0, [], {"a": 1, "a": 2}])",
       "invalid value for `expires_at_utc`: expected a string, got an object",
       "duplicate key `a` inside the value of `expires_at_utc`"},
      {R"([0, "", "", "", "", "", "", false, [], 0, 0, [], "2027-01-01T00:00:00Z", [], 2])",
       "the manifest array has more than 14 values", "the manifest array has more than 14 values"},
      {R"({"expires_at_utc": [1,]})",
       "invalid value for `expires_at_utc`: expected a string, got an array",
       "syntax error at line 1, column 23: expected a value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.document);
    const auto read = parse_manifest(c.document, ExpiryKey::Read);
    if (c.read_error.empty()) {
      ASSERT_TRUE(read) << read.error().message();
      EXPECT_EQ(read->expires_at_utc, "2027-01-01T00:00:00Z");
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().message(), c.read_error);
    }
    const auto skipped = parse_manifest(c.document, ExpiryKey::Skipped);
    if (c.skipped_error.empty()) {
      ASSERT_TRUE(skipped) << skipped.error().message();
      // The accepted documents set nothing but the expiry, or spell out default values in front of
      // it, so a skipped expiry must leave exactly a default manifest. A leaked expiry would break
      // the equality.
      EXPECT_EQ(*skipped, Manifest{});
    } else {
      ASSERT_FALSE(skipped);
      EXPECT_EQ(skipped.error().message(), c.skipped_error);
    }
  }
}

TEST(Manifest, SyntaxErrorsCarryThePosition) {
  struct Case {
    // An owning string, because some documents are put together at run time and a view of such a
    // temporary would dangle. One document also contains a NUL byte and is built with an explicit
    // length of 4, since without it the text would end at the NUL and be a valid {}.
    std::string document;
    std::string message;
  };
  // The outer object is a level of its own, so 1023 brackets make exactly the 1024 levels allowed.
  const std::string deep = "{\"extra\": " + std::string(1023, '[') + std::string(1023, ']') + "}";
  // In {"extra": 01} the number ends after the 0 at column 11, so the complaint is about the 1 at
  // column 12. Broken UTF-8 is reported at the byte that cannot continue the sequence: \xC0 is
  // wrong by itself at column 12, \xE0\x9F only at its second byte, column 13, and the sequence
  // cut short at the closing quote, column 15. In the last row ten characters precede the
  // brackets, so the 1024th bracket, which opens level 1025, stands at column 1034.
  const Case cases[] = {
      {"{} x", "syntax error at line 1, column 4: unexpected text after the document"},
      {"{}{}", "syntax error at line 1, column 3: unexpected text after the document"},
      {std::string("{}\0x", 4),
       "syntax error at line 1, column 3: unexpected text after the document"},
      {"{\"extra\": [1, }", "syntax error at line 1, column 15: expected a value"},
      {"{\n\"game\": \"a\xC3\x28\"}",
       "syntax error at line 2, column 12: invalid UTF-8 in a string"},
      {"", "syntax error at line 1, column 1: unexpected end of the document"},
      {" \t\r\n ", "syntax error at line 2, column 2: unexpected end of the document"},
      {" \xEF\xBB\xBF{}", "syntax error at line 1, column 2: expected a value"},
      {"{\"extra\": 1e999}", "syntax error at line 1, column 11: number too large"},
      {"{\"extra\": -1E+400}", "syntax error at line 1, column 11: number too large"},
      {"{\"extra\": " + std::string(400, '9') + "}",
       "syntax error at line 1, column 11: number too large"},
      {"{\"extra\": 01}", "syntax error at line 1, column 12: expected ',' or '}'"},
      {"{\"extra\": +1}", "syntax error at line 1, column 11: expected a value"},
      {"{\"extra\": -}", "syntax error at line 1, column 12: invalid number"},
      {"{\"extra\": .5}", "syntax error at line 1, column 11: expected a value"},
      {"{\"extra\": 1.}",
       "syntax error at line 1, column 13: invalid number (expected a digit after '.')"},
      {"{\"extra\": 1e+}",
       "syntax error at line 1, column 14: invalid number (expected a digit in the exponent)"},
      {"{\"extra\": tru}",
       "syntax error at line 1, column 11: invalid literal (expected true, false or null)"},
      {"{\"extra\": NULL}", "syntax error at line 1, column 11: expected a value"},
      {"{\"extra\": [1 2]}", "syntax error at line 1, column 14: expected ',' or ']'"},
      {"{\"extra\": 1,}", "syntax error at line 1, column 13: expected a key in double quotes"},
      {"{\"extra\" 1}", "syntax error at line 1, column 10: expected ':' after the key"},
      {"{\"extra\": [", "syntax error at line 1, column 12: unexpected end of the document"},
      {"{\"extra\": \"a", "syntax error at line 1, column 13: unterminated string"},
      {"{\"extra\": \"a\tb\"}",
       "syntax error at line 1, column 13: control character in a string (must be escaped)"},
      {"{\"extra\": \"\\x\"}", "syntax error at line 1, column 12: invalid escape in a string"},
      {"{\"extra\": \"\\u12G4\"}",
       "syntax error at line 1, column 12: invalid \\u escape (expected four hex digits)"},
      {"{\"extra\": \"\\uD800\"}",
       "syntax error at line 1, column 12: unpaired surrogate in a \\u escape"},
      {"{\"extra\": \"\\uD800\\u0041\"}",
       "syntax error at line 1, column 12: unpaired surrogate in a \\u escape"},
      {"{\"extra\": \"\\uDC00\\uD800\"}",
       "syntax error at line 1, column 12: unpaired surrogate in a \\u escape"},
      // Overlong, surrogate, above U+10FFFF, stray continuation, cut short.
      {"{\"extra\": \"\xC0\xAF\"}", "syntax error at line 1, column 12: invalid UTF-8 in a string"},
      {"{\"extra\": \"\xE0\x9F\xBF\"}",
       "syntax error at line 1, column 13: invalid UTF-8 in a string"},
      {"{\"extra\": \"\xED\xA0\x80\"}",
       "syntax error at line 1, column 13: invalid UTF-8 in a string"},
      {"{\"extra\": \"\xF4\x90\x80\x80\"}",
       "syntax error at line 1, column 13: invalid UTF-8 in a string"},
      {"{\"extra\": \"\x80\"}", "syntax error at line 1, column 12: invalid UTF-8 in a string"},
      {"{\"extra\": \"\xF0\x9F\x98\"}",
       "syntax error at line 1, column 15: invalid UTF-8 in a string"},
      {"{\"extra\": " + std::string(1024, '[') + std::string(1024, ']') + "}",
       "syntax error at line 1, column 1034: nesting deeper than 1024 levels"},
  };
  for (const Case& c : cases) {
    const auto manifest = parse_manifest(c.document);
    ASSERT_FALSE(manifest) << c.document;
    // The document is cut to 80 bytes because the nesting cases are about 2000 brackets long.
    EXPECT_EQ(manifest.error().message(), c.message) << c.document.substr(0, 80);
  }
  // The deepest nesting allowed, and the JSON text forms the format accepts.
  const std::string accepted[] = {
      deep,
      " \t\r\n{\"extra\": [0, -0, -1, 1.5e-3, 1E2, 18446744073709551616, 1e-400, -0.0]} \n",
      "{\"extra\": [\"\\\"\\\\\\/\\b\\f\\n\\r\\t\\u0000\\uD83D\\uDE00\", \"\xF4\x8F\xBF\xBF\"]}",
      "{\"extra\": [true, false, null, {}, [], {\"a\": {}}]}",
  };
  // Numbers under unknown keys need not fit an integer field: 2^64 passes here, and so does
  // 1e-400, which is too small for a double, while 1e999 above is refused as too large.
  // \xF4\x8F\xBF\xBF is U+10FFFF, the last code point, next to the refused \xF4\x90\x80\x80.
  for (const std::string& document : accepted) {
    const auto manifest = parse_manifest(document);
    EXPECT_TRUE(manifest) << document.substr(0, 80) << "\n  got: " << manifest.error().message();
  }
  const auto escaped = parse_manifest(R"({"game": "a\/\u00e9\uD83D\uDE00\"z"})");
  ASSERT_TRUE(escaped);
  EXPECT_EQ(escaped->game, "a/\xC3\xA9\xF0\x9F\x98\x80\"z");
}

// Two properties are tested: text written from a manifest parses back to an equal one, and the
// written text itself matches byte for byte, so key order, indentation and the final line feed are
// fixed too.
TEST(Manifest, WrittenTextReadsBackAndLeavesOutOnlyWhatMayBeLeftOut) {
  const auto full = parse_manifest(kFullManifest);
  ASSERT_TRUE(full);
  const auto full_again = parse_manifest(manifest_text(*full));
  ASSERT_TRUE(full_again) << full_again.error().message();
  EXPECT_EQ(*full_again, *full);

  // Every manifest key; an entry's required keys, type and size always, a package's
  // keys for a package, the rest only when set.
  Manifest manifest;
  manifest.base_url = "https://cdn.example/";
  // Only the display name is set beyond the required keys, so it is the single optional key in
  // this entry's text; the false executable flag and the empty chunk fields leave no trace.
  manifest.files.push_back({.path = "a.txt", .sha256 = "aa", .display_name = "A"});
  // 5 << 20 is 5 * 1048576 = 5242880, the size expected in the text below.
  manifest.files.push_back({.path = "c.pak",
                            .size = 5 << 20,
                            .sha256 = "cc",
                            .chunk_index = "c.pak.ostravel-chunks",
                            .chunk_index_size = 5000,
                            .chunk_index_sha256 = "dd",
                            .chunk_blocks = "c.pak.ostravel-blocks"});
  // The mixed case still makes this a package, so its four package keys are written although they
  // hold defaults, and the type keeps its spelling.
  manifest.files.push_back({.type = "ZIP_extract", .path = "b.zip", .sha256 = "bb"});
  // `file_count` and `total_size` are written as the struct holds them, not worked out from the
  // entries: both are 0 here beside three entries, one of 5 MiB. The expiry is not set and its key
  // does not appear.
  EXPECT_EQ(manifest_text(manifest), R"({
  "manifest_version": 0,
  "game": "",
  "channel": "",
  "version": "",
  "generated_at_utc": "",
  "base_url": "https://cdn.example/",
  "entry": "",
  "delete_unknown_patch_files": false,
  "protected_dirs": [],
  "file_count": 0,
  "total_size": 0,
  "files": [
    {
      "type": "",
      "path": "a.txt",
      "size": 0,
      "sha256": "aa",
      "display_name": "A"
    },
    {
      "type": "",
      "path": "c.pak",
      "size": 5242880,
      "sha256": "cc",
      "chunk_index": "c.pak.ostravel-chunks",
      "chunk_index_size": 5000,
      "chunk_index_sha256": "dd",
      "chunk_blocks": "c.pak.ostravel-blocks"
    },
    {
      "type": "ZIP_extract",
      "path": "b.zip",
      "size": 0,
      "sha256": "bb",
      "extract_to": "",
      "install_marker": "",
      "delete_after_extract": false,
      "contained_files": 0
    }
  ]
}
)");
  const auto again = parse_manifest(manifest_text(manifest));
  ASSERT_TRUE(again) << again.error().message();
  // Equality shows that every key left out of the text was at its default. It also shows that the
  // parser accepts a `file_count` of 0 with three entries, so the count is not checked against the
  // list.
  EXPECT_EQ(*again, manifest);
}

// The whole type has to match: a leading space, a trailing line feed or the mere prefix "zip"
// makes an entry a plain file. The last row has a dotless i (U+0131), which Unicode upper-casing
// turns into an ordinary I, so a comparison that folded more than ASCII could wrongly take it for
// a package.
TEST(Manifest, PackageTestIgnoresAsciiCaseOnly) {
  struct Case {
    std::string_view type;
    bool package;
  };
  const Case cases[] = {{"zip_extract", true}, {"ZIP_Extract", true}, {" zip_extract", false},
                        {"zip", false},        {"", false},           {"zip_extract\n", false},
                        {"zıp_extract", false}};
  for (const Case& c : cases) {
    ManifestFile file;
    file.type = c.type;
    EXPECT_EQ(is_zip_extract(file), c.package) << c.type;
  }
}

} // namespace
} // namespace ostravel
