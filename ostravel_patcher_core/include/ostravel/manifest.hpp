// The manifest: the published build's description, and its parser.
#pragma once

#include "ostravel/error.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ostravel {

// The JSON type of a field, which fixes its member's type (see manifest_fields.def).
enum class FieldType : std::uint8_t { String, Boolean, Unsigned, Signed, Strings, Entries };
// Whether an absent key takes the empty value or is an error.
enum class FieldAbsent : std::uint8_t { Optional, Required };
// When a writer puts the key into a document.
enum class FieldWritten : std::uint8_t { Always, WhenSet, ForPackage };

struct ManifestFile;
namespace detail {
template <FieldType> struct FieldMember;
template <> struct FieldMember<FieldType::String> {
  using type = std::string;
};
template <> struct FieldMember<FieldType::Boolean> {
  using type = bool;
};
template <> struct FieldMember<FieldType::Unsigned> {
  using type = std::uint64_t;
};
template <> struct FieldMember<FieldType::Signed> {
  using type = std::int64_t;
};
template <> struct FieldMember<FieldType::Strings> {
  using type = std::vector<std::string>;
};
template <> struct FieldMember<FieldType::Entries> {
  using type = std::vector<ManifestFile>;
};
} // namespace detail
template <FieldType T> using FieldMember = typename detail::FieldMember<T>::type;

// The records' members are the fields of manifest_fields.def, in its order, each
// starting at its empty value.

// One entry of `files`: a plain file, or a ZIP package when `type` is "zip_extract".
struct ManifestFile {
// NOLINTNEXTLINE(bugprone-macro-parentheses): `name` is the member's name, not an expression
#define OSTRAVEL_ENTRY_FIELD(name, type, absent, written) FieldMember<FieldType::type> name{};
#include "ostravel/manifest_fields.def"

  friend bool operator==(const ManifestFile&, const ManifestFile&) = default;
};

// The published build.
struct Manifest {
// NOLINTNEXTLINE(bugprone-macro-parentheses): `name` is the member's name, not an expression
#define OSTRAVEL_MANIFEST_FIELD(name, type, absent, written) FieldMember<FieldType::type> name{};
#include "ostravel/manifest_fields.def"

  friend bool operator==(const Manifest&, const Manifest&) = default;
};

// Whether a parse reads `expires_at_utc`. Only a launcher that verifies manifest
// signatures acts on it; one that does not reads it as an unknown key, skipped whatever
// its value.
enum class ExpiryKey : std::uint8_t { Read, Skipped };

// Parses a whole manifest document (the raw response body, UTF-8, no conversion).
// Either record may also be written as a JSON array of its values in field order.
// Errors: the description of the first broken rule (duplicate key, null, wrong
// type, missing `path` or `sha256`, ...); a document that is not strict JSON
// (RFC 8259: trailing text, invalid UTF-8, a lone surrogate escape, nesting deeper
// than 1024 levels, ...) gets "syntax error at line L, column C: <what>", the
// column counted in bytes.
// Does not check `base_url`; `fetch_manifest` does. Any thread.
[[nodiscard]] Result<Manifest> parse_manifest(std::string_view document,
                                              ExpiryKey expiry = ExpiryKey::Read);

// The manifest as a JSON document, as the publisher writes it: every member in field
// order, indented by two spaces, with a final newline; an entry leaves out the keys
// that manifest_fields.def writes only when set, or only for a package. Reads back
// with parse_manifest into an equal record. A text that is not valid UTF-8 (which
// parse_manifest never yields) is written with U+FFFD in place of each broken
// sequence, so it does not read back equal. Any thread.
[[nodiscard]] std::string manifest_text(const Manifest& manifest);

// True when the entry is a package: `type` equals "zip_extract", ASCII case ignored.
[[nodiscard]] bool is_zip_extract(const ManifestFile& file) noexcept;

// The label an entry is reported under: `display_name` unless blank, else `path`.
[[nodiscard]] std::string entry_label(const ManifestFile& file);

} // namespace ostravel
