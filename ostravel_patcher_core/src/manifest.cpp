// The manifest reader: JSON events straight into the records, no document tree.
//
// The JSON reader (json_reader.hpp) does the lexing (white space, UTF-8 checks
// inside strings, number literals, trailing text); `ManifestReader` below is a
// state machine over its events that applies the manifest's own rules: key names
// and types, duplicates, null, integer ranges, the array form, required keys.
// manifest_reference.hpp drives the same state machine from nlohmann::json's SAX
// parser, so that the fuzz target can compare the two readers.
#include "ostravel/manifest.hpp"

#include "json_reader.hpp"
#include "manifest_reference.hpp"
#include "text.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostravel {
namespace {

// The kind of value a table field accepts. It picks the branch in the setters, lets `start_array`
// decide which array may open, and words the "expected ..." half of a type error.
enum class FieldType : std::uint8_t { String, Bool, Unsigned, Signed, StringList, FileList };

// One row of a field table; the row's position is the field number that the rest of the reader
// passes around as an int.
struct FieldSpec {
  std::string_view name;
  FieldType type;
};

// Both tables are in field order, which is also the order of the array form.
constexpr std::array<FieldSpec, 13> kManifestFields{{
    {"manifest_version", FieldType::Signed},
    {"game", FieldType::String},
    {"channel", FieldType::String},
    {"version", FieldType::String},
    {"generated_at_utc", FieldType::String},
    {"base_url", FieldType::String},
    {"entry", FieldType::String},
    {"delete_unknown_patch_files", FieldType::Bool},
    {"protected_dirs", FieldType::StringList},
    {"file_count", FieldType::Unsigned},
    {"total_size", FieldType::Unsigned},
    {"files", FieldType::FileList},
    {"expires_at_utc", FieldType::String},
}};

// Row positions are used as literal numbers in `file_text` and `set_file_field` (2 is `size`, 6 is
// `delete_after_extract`), so moving a row means changing those too. A new row also alters the
// array form and the "more than 10 values" message.
constexpr std::array<FieldSpec, 10> kFileFields{{
    {"type", FieldType::String},
    {"path", FieldType::String},
    {"size", FieldType::Unsigned},
    {"sha256", FieldType::String},
    {"extract_to", FieldType::String},
    {"install_marker", FieldType::String},
    {"delete_after_extract", FieldType::Bool},
    {"display_name", FieldType::String},
    {"contained_files", FieldType::Unsigned},
    {"executable", FieldType::Bool},
}};

// Positions in `kFileFields`, used in two ways: as bit numbers in `Level::seen` for the object
// form and as a minimum length for the array form.
constexpr std::size_t kFilePathField = 1;
constexpr std::size_t kFileSha256Field = 3;
// Lies below every table index, so it cannot be mistaken for a field number.
constexpr int kUnknownField = -1;

// Linear search with an exact, case-sensitive match: "path" gives 1 in `kFileFields`, while "Path"
// is an unknown key and its value is skipped.
template <std::size_t N>
int find_field(const std::array<FieldSpec, N>& fields, std::string_view key) noexcept {
  for (std::size_t i = 0; i < N; ++i)
    if (fields[i].name == key)
      return static_cast<int>(i);
  return kUnknownField;
}

std::string_view expected_text(FieldType type) noexcept {
  switch (type) {
  case FieldType::String:
    return "a string";
  case FieldType::Bool:
    return "true or false";
  case FieldType::Unsigned:
    return "an unsigned integer";
  case FieldType::Signed:
    return "a signed 64-bit integer";
  case FieldType::StringList:
    return "an array of strings";
  case FieldType::FileList:
    return "an array of entries";
  }
  return "a value";
}

// What a JSON value turned out to be, for error messages.
enum class Got : std::uint8_t {
  Null,
  Boolean,
  Negative,
  Unsigned,
  Fraction,
  OutOfRange,
  String,
  Object,
  Array
};

std::string_view got_text(Got got) noexcept {
  switch (got) {
  case Got::Null:
    return "null";
  case Got::Boolean:
    return "a boolean";
  case Got::Negative:
    return "a negative number";
  case Got::Unsigned:
    return "a number";
  case Got::Fraction:
    return "a number with a fraction or exponent";
  case Got::OutOfRange:
    return "an integer out of range";
  case Got::String:
    return "a string";
  case Got::Object:
    return "an object";
  case Got::Array:
    return "an array";
  }
  return "a value";
}

// Each event returns true to go on or false to stop, with the reason in `m_error`. `m_levels`
// holds the open containers, innermost last; `next_slot` derives from it where a value belongs,
// and the setters then store the value or refuse it.
class ManifestReader {
public:
  explicit ManifestReader(std::size_t document_size) noexcept : m_document_size(document_size) {}

  // --- JSON events (see json_reader.hpp) ---
  bool null() { return scalar(Got::Null); }
  // The value is parked in a member before `scalar` runs, because the setters receive only the
  // kind of value and fetch the value itself from there.
  bool boolean(bool value) {
    m_bool = value;
    return scalar(Got::Boolean);
  }
  bool number_integer(std::int64_t value) {
    // The lexer reports only literals with a minus sign here.
    m_signed = value;
    return scalar(Got::Negative);
  }
  bool number_unsigned(std::uint64_t value) {
    m_unsigned = value;
    return scalar(Got::Unsigned);
  }
  // The literal decides, not the double: 1e3 is reported as having a fraction or exponent even
  // though it is whole, while 18446744073709551616 (one above the 64-bit maximum) is reported as
  // out of range. No field accepts either.
  bool number_float(double /*value*/, std::string_view literal) {
    // An integer literal too large for 64 bits also arrives here.
    const bool integer_literal = literal.find_first_of(".eE") == std::string_view::npos;
    return scalar(integer_literal ? Got::OutOfRange : Got::Fraction);
  }
  // The pointer is good only for the duration of this event, so `scalar` must copy the text before
  // returning.
  bool string(std::string& value) {
    // The fields copy the text rather than take it: the lexer then keeps its buffer
    // and each field allocates once, at its final size.
    m_string = &value;
    return scalar(Got::String);
  }
  bool start_object();
  bool key(std::string& name);
  bool end_object();
  bool start_array();
  bool end_array();
  bool parse_error(std::string message) { return error(std::move(message)); }

  // Moves the records out, so it is meant for one call after a successful read.
  [[nodiscard]] Manifest take_manifest() { return std::move(m_manifest); }
  [[nodiscard]] const std::string& error_text() const noexcept { return m_error; }
  [[nodiscard]] bool finished() const noexcept { return m_finished; }

private:
  // The kind of each open container. The Object and Array variants of a record differ in how the
  // field is found: by the last key or by position.
  enum class Frame : std::uint8_t {
    ManifestObject,
    ManifestArray,
    FileObject,
    FileArray,
    FileList,
    StringList,
    SkipObject,
    SkipArray,
  };
  // One open container. Objects use `field`, `seen` and `key_set`; arrays use `index`.
  struct Level {
    Frame frame;
    int field = kUnknownField; // object frames: the field of the last key
    std::size_t index = 0;     // array frames: the number of values seen
    // Bit n stands for field n. The larger table has 13 rows, so 32 bits are enough.
    std::uint32_t seen = 0;    // record objects: known keys seen
    std::size_t key_set = 0;   // object frames: index into m_key_sets
  };

  // Where the next value goes.
  enum class Owner : std::uint8_t { Top, Manifest, File, FileItem, StringItem, Skip, TooMany };
  // `field` is a valid table index when `owner` is Manifest or File, and stays unknown otherwise.
  struct Slot {
    Owner owner;
    int field = kUnknownField;
  };

  // Call this once per value: for array frames it also counts the value, so a second call would
  // shift all later fields by one.
  Slot next_slot();
  bool scalar(Got got);
  bool push(Frame frame);
  bool check_duplicate(const std::string& name, std::string_view where);
  bool wrong_type(const Slot& slot, Got got);
  bool reject(const Slot& slot, Got got);
  // Returns false so that a caller can record the message and stop the parse in one return
  // statement.
  bool error(std::string message) {
    m_error = std::move(message);
    return false;
  }
  // Names the newest entry, so at least one must exist; with an empty list the subtraction would
  // wrap around.
  [[nodiscard]] std::string file_where() const {
    return " in files[" + std::to_string(m_manifest.files.size() - 1) + "]";
  }
  // Needs a slot owned by Manifest or File, since `field` indexes the table without a check.
  [[nodiscard]] std::string field_where(const Slot& slot) const {
    if (slot.owner == Owner::File)
      return "`" + std::string(kFileFields[static_cast<std::size_t>(slot.field)].name) + "`" +
             file_where();
    return "`" + std::string(kManifestFields[static_cast<std::size_t>(slot.field)].name) + "`";
  }
  bool set_manifest_field(int field, Got got);
  bool set_file_field(int field, Got got);
  std::string* manifest_text(int field) noexcept;
  std::string* file_text(int field) noexcept;

  std::size_t m_document_size;
  // Filled in place while events arrive, so after a failed read it holds a partial manifest, which
  // `read_manifest` does not hand out.
  Manifest m_manifest;
  std::vector<Level> m_levels;
  // Keys outside the tables (and every key of skipped objects), per open object,
  // for the duplicate rule. Reused across objects to keep allocations down.
  std::vector<std::set<std::string, std::less<>>> m_key_sets;
  // How many sets at the front of `m_key_sets` belong to open objects; the sets behind them wait
  // for reuse.
  std::size_t m_open_key_sets = 0;
  // The record-level key whose value is being skipped, for messages.
  std::string m_skipped_key;
  std::string m_error;
  bool m_finished = false;

  // The current scalar's value.
  bool m_bool = false;
  std::int64_t m_signed = 0;
  std::uint64_t m_unsigned = 0;
  std::string* m_string = nullptr;
};

// Maps the innermost open container to the destination of the value that is about to arrive. With
// nothing open, `m_finished` tells the first top-level value from a surplus one.
ManifestReader::Slot ManifestReader::next_slot() {
  if (m_levels.empty())
    return {m_finished ? Owner::TooMany : Owner::Top};
  Level& level = m_levels.back();
  switch (level.frame) {
  // An unknown key left `field` at `kUnknownField`, so its value is skipped rather than refused.
  case Frame::ManifestObject:
    return level.field == kUnknownField ? Slot{Owner::Skip} : Slot{Owner::Manifest, level.field};
  case Frame::FileObject:
    return level.field == kUnknownField ? Slot{Owner::Skip} : Slot{Owner::File, level.field};
  // In the array form the position is the field number: the third value finds `index` at 2, goes
  // to `channel`, and leaves `index` at 3. The bound check comes first, so the number is a valid
  // table index.
  case Frame::ManifestArray:
    if (level.index >= kManifestFields.size())
      return {Owner::TooMany};
    return {Owner::Manifest, static_cast<int>(level.index++)};
  case Frame::FileArray:
    if (level.index >= kFileFields.size())
      return {Owner::TooMany};
    return {Owner::File, static_cast<int>(level.index++)};
  case Frame::FileList:
    ++level.index;
    return {Owner::FileItem};
  case Frame::StringList:
    ++level.index;
    return {Owner::StringItem};
  case Frame::SkipObject:
  case Frame::SkipArray:
    return {Owner::Skip};
  }
  return {Owner::Skip};
}

// Words a type error by destination. It runs after `next_slot` has counted the value, hence `index
// - 1`: the first bad entry of `files` has `index` 1 and is reported as files[0].
bool ManifestReader::wrong_type(const Slot& slot, Got got) {
  switch (slot.owner) {
  case Owner::Top:
    return error("the manifest must be a JSON object or array, not " + std::string(got_text(got)));
  case Owner::FileItem:
    return error("files[" + std::to_string(m_levels.back().index - 1) +
                 "] must be an object or array, not " + std::string(got_text(got)));
  case Owner::StringItem:
    return error("invalid value for protected_dirs[" + std::to_string(m_levels.back().index - 1) +
                 "]: expected a string, got " + std::string(got_text(got)));
  case Owner::Manifest:
  case Owner::File: {
    const FieldType type = slot.owner == Owner::File
                               ? kFileFields[static_cast<std::size_t>(slot.field)].type
                               : kManifestFields[static_cast<std::size_t>(slot.field)].type;
    return error("invalid value for " + field_where(slot) + ": expected " +
                 std::string(expected_text(type)) + ", got " + std::string(got_text(got)));
  }
  case Owner::TooMany:
  case Owner::Skip:
    break;
  }
  return error("unexpected value");
}

// Shared end of all scalar events: finds the destination, then stores, drops or refuses the value.
bool ManifestReader::scalar(Got got) {
  const Slot slot = next_slot();
  switch (slot.owner) {
  // Inside a skipped value every scalar is accepted, including null and numbers that no field
  // could hold.
  case Owner::Skip:
    return true;
  case Owner::Manifest:
    // A range error has been reported already; any other refusal is a type error.
    return set_manifest_field(slot.field, got) || (m_error.empty() && wrong_type(slot, got));
  // `set_file_field` reports nothing itself, so each refusal here is still unreported and gets the
  // type message.
  case Owner::File:
    return set_file_field(slot.field, got) || wrong_type(slot, got);
  case Owner::StringItem:
    if (got != Got::String)
      return wrong_type(slot, got);
    m_manifest.protected_dirs.push_back(*m_string);
    return true;
  // A lone scalar is not a manifest, and an entry of `files` must be a container, so these slots
  // accept no scalar at all.
  case Owner::TooMany:
  case Owner::Top:
  case Owner::FileItem:
    return reject(slot, got);
  }
  return false;
}

// Refuses a value for a slot that cannot take it: a surplus value gets a message about the array's
// length, anything else a type error.
bool ManifestReader::reject(const Slot& slot, Got got) {
  if (slot.owner != Owner::TooMany)
    return wrong_type(slot, got);
  if (!m_levels.empty() && m_levels.back().frame == Frame::FileArray)
    return error("files[" + std::to_string(m_manifest.files.size() - 1) +
                 "] has more than 10 values");
  return error("the manifest array has more than 13 values");
}

// The case numbers are rows of `kManifestFields`. `set_manifest_field` dereferences the result
// unchecked, so each String row needs a case here; a new row without one would mean writing
// through a null pointer.
std::string* ManifestReader::manifest_text(int field) noexcept {
  switch (field) {
  case 1:
    return &m_manifest.game;
  case 2:
    return &m_manifest.channel;
  case 3:
    return &m_manifest.version;
  case 4:
    return &m_manifest.generated_at_utc;
  case 5:
    return &m_manifest.base_url;
  case 6:
    return &m_manifest.entry;
  case 12:
    return &m_manifest.expires_at_utc;
  default:
    return nullptr;
  }
}

// Works on the newest entry, which `start_object` or `start_array` added before any of its fields
// can arrive. The case numbers follow the String rows of `kFileFields`.
std::string* ManifestReader::file_text(int field) noexcept {
  ManifestFile& file = m_manifest.files.back();
  switch (field) {
  case 0:
    return &file.type;
  case 1:
    return &file.path;
  case 3:
    return &file.sha256;
  case 4:
    return &file.extract_to;
  case 5:
    return &file.install_marker;
  case 7:
    return &file.display_name;
  default:
    return nullptr;
  }
}

// False when `got` is not a value of the field's type (the caller reports it).
bool ManifestReader::set_manifest_field(int field, Got got) {
  // null has its own `Got` kind, which matches no branch, so a known key with a null value is an
  // error and not the same as a missing key.
  switch (kManifestFields[static_cast<std::size_t>(field)].type) {
  case FieldType::String:
    if (got != Got::String)
      return false;
    *manifest_text(field) = *m_string;
    return true;
  case FieldType::Bool:
    if (got != Got::Boolean)
      return false;
    // The table has a single Bool row, so the field number need not be looked at; a second one
    // would need a choice as in the Unsigned case.
    m_manifest.delete_unknown_patch_files = m_bool;
    return true;
  case FieldType::Signed:
    // A signed field can arrive through two events: minus-sign literals come as `Got::Negative`,
    // all others as `Got::Unsigned`.
    if (got == Got::Negative) {
      m_manifest.manifest_version = m_signed;
      return true;
    }
    if (got == Got::Unsigned) {
      // 9223372036854775807 passes, and one more would turn negative in the cast below. The
      // message is set here because `got` says Unsigned, which the general wording would call just
      // "a number".
      if (m_unsigned > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return error("invalid value for `manifest_version`: expected a signed 64-bit integer, "
                     "got an integer out of range");
      m_manifest.manifest_version = static_cast<std::int64_t>(m_unsigned);
      return true;
    }
    return false;
  case FieldType::Unsigned:
    // Negative, fractional and oversized numbers have kinds of their own and are refused here. Row
    // 9 is `file_count`; the other Unsigned row, 10, is `total_size`.
    if (got != Got::Unsigned)
      return false;
    (field == 9 ? m_manifest.file_count : m_manifest.total_size) = m_unsigned;
    return true;
  case FieldType::StringList:
  case FieldType::FileList:
    return false; // containers arrive through start_array
  }
  return false;
}

bool ManifestReader::set_file_field(int field, Got got) {
  ManifestFile& file = m_manifest.files.back();
  switch (kFileFields[static_cast<std::size_t>(field)].type) {
  case FieldType::String:
    if (got != Got::String)
      return false;
    *file_text(field) = *m_string;
    return true;
  case FieldType::Bool:
    // Rows 6 and 9 are the Bool fields, rows 2 and 8 below the Unsigned ones; the conditional
    // sends whatever is not the first to the second.
    if (got != Got::Boolean)
      return false;
    (field == 6 ? file.delete_after_extract : file.executable) = m_bool;
    return true;
  case FieldType::Unsigned:
    if (got != Got::Unsigned)
      return false;
    (field == 2 ? file.size : file.contained_files) = m_unsigned;
    return true;
  case FieldType::Signed:
  case FieldType::StringList:
  case FieldType::FileList:
    break;
  }
  return false;
}

// Opens a container. Objects also claim a key set, in stack order, so the matching `end_object`
// can release it by lowering the counter.
bool ManifestReader::push(Frame frame) {
  Level level{frame};
  if (frame == Frame::ManifestObject || frame == Frame::FileObject || frame == Frame::SkipObject) {
    // A set left by an earlier object is emptied before use; otherwise that object's keys would
    // show up as duplicates in this one.
    if (m_open_key_sets == m_key_sets.size())
      m_key_sets.emplace_back();
    else
      m_key_sets[m_open_key_sets].clear();
    level.key_set = m_open_key_sets++;
  }
  // This may move the levels in memory, so a reference to a `Level` must not be kept across a
  // push.
  m_levels.push_back(level);
  return true;
}

bool ManifestReader::start_object() {
  const Slot slot = next_slot();
  switch (slot.owner) {
  case Owner::Top:
    return push(Frame::ManifestObject);
  case Owner::FileItem:
    // The entry is added before its frame opens, since the setters and `file_where` both work on
    // the last element.
    m_manifest.files.emplace_back();
    return push(Frame::FileObject);
  case Owner::Skip:
    return push(Frame::SkipObject);
  case Owner::Manifest:
  case Owner::File:
  case Owner::StringItem:
  case Owner::TooMany:
    break;
  }
  return reject(slot, Got::Object);
}

// Besides the record forms and skipped values, an array is accepted for the two list fields; for
// any other field it is a type error.
bool ManifestReader::start_array() {
  const Slot slot = next_slot();
  switch (slot.owner) {
  case Owner::Top:
    return push(Frame::ManifestArray);
  case Owner::FileItem:
    m_manifest.files.emplace_back();
    return push(Frame::FileArray);
  case Owner::Skip:
    return push(Frame::SkipArray);
  case Owner::Manifest: {
    const FieldType type = kManifestFields[static_cast<std::size_t>(slot.field)].type;
    if (type == FieldType::StringList)
      return push(Frame::StringList);
    if (type == FieldType::FileList) {
      // A declared `file_count` (written before `files`) saves the list's regrowth; the
      // document's size bounds what a false count can reserve.
      constexpr std::size_t kSmallestEntryBytes = 12; // ["","",0,""]
      // With a 1200-byte document and a `file_count` of 1000000, the smaller value is 1200 / 12 =
      // 100 entries. If `files` comes before `file_count`, the count is still 0 and nothing is
      // reserved. In the array form the count (row 9) precedes the list (row 11).
      m_manifest.files.reserve(static_cast<std::size_t>(
          std::min<std::uint64_t>(m_manifest.file_count, m_document_size / kSmallestEntryBytes)));
      return push(Frame::FileList);
    }
    break;
  }
  case Owner::File:
  case Owner::StringItem:
  case Owner::TooMany:
    break;
  }
  return reject(slot, Got::Array);
}

// Checks a key for duplicates and records where the value that follows it goes.
bool ManifestReader::key(std::string& name) {
  Level& level = m_levels.back();
  // Keys in skipped objects are not looked up, so a nested "path" has no effect on the record, but
  // they still may not repeat within one object.
  if (level.frame == Frame::SkipObject)
    return check_duplicate(name, " inside the value of `" + m_skipped_key + "`");

  const bool is_file = level.frame == Frame::FileObject;
  const int field = is_file ? find_field(kFileFields, name) : find_field(kManifestFields, name);
  // Stored even when unknown, because `next_slot` reads it for the value; a stale number would
  // send that value to the previous key's field.
  level.field = field;
  if (field == kUnknownField) {
    // Nested keys return above and do not overwrite this, so for {"notes":{"a":1,"a":2}} the
    // message says `a` is repeated inside the value of `notes`.
    m_skipped_key = name;
    return check_duplicate(name, is_file ? file_where() : std::string());
  }
  // Known keys need no set: `path` is field 1 and so bit value 2, and a second `path` finds that
  // bit already on.
  const std::uint32_t bit = 1U << static_cast<unsigned>(field);
  if ((level.seen & bit) != 0)
    return error("duplicate key `" + name + "`" + (is_file ? file_where() : std::string()));
  level.seen |= bit;
  return true;
}

// Looks only at the innermost object's own set, so the same key may occur again at another depth
// or in a sibling object.
bool ManifestReader::check_duplicate(const std::string& name, std::string_view where) {
  auto& keys = m_key_sets[m_levels.back().key_set];
  if (!keys.insert(name).second)
    return error("duplicate key `" + name + "`" + std::string(where));
  return true;
}

bool ManifestReader::end_object() {
  // Copied, not referenced, because the pop on the next line destroys the element while its `seen`
  // bits are still needed.
  const Level level = m_levels.back();
  m_levels.pop_back();
  // Each object frame took one set in `push`, so each end gives one back; the counts must stay
  // paired.
  --m_open_key_sets;
  // Only presence is checked: "path":"" satisfies the rule. The closing entry is still the last in
  // `files`, so `file_where` names the right one.
  if (level.frame == Frame::FileObject) {
    for (const std::size_t required : {kFilePathField, kFileSha256Field})
      if ((level.seen & (1U << required)) == 0)
        return error("missing key `" + std::string(kFileFields[required].name) + "`" +
                     file_where());
  }
  // True once the outermost container closes; a further top-level value is then surplus.
  m_finished = m_levels.empty();
  return true;
}

bool ManifestReader::end_array() {
  const Level level = m_levels.back();
  m_levels.pop_back();
  // `index` is the number of values seen, so field n is present when `index` exceeds n. An entry
  // of two values passes for `path` (2 > 1) but not for `sha256` (2 <= 3), so four values are the
  // minimum.
  if (level.frame == Frame::FileArray) {
    for (const std::size_t required : {kFilePathField, kFileSha256Field})
      if (level.index <= required)
        return error("files[" + std::to_string(m_manifest.files.size() - 1) + "] ends before `" +
                     std::string(kFileFields[required].name) + "`");
  }
  m_finished = m_levels.empty();
  return true;
}

// Drives `ManifestReader` from nlohmann::json's SAX parser.
class NlohmannEvents {
public:
  // Keeps a reference, so the reader must outlive this adapter.
  explicit NlohmannEvents(ManifestReader& reader) noexcept : m_reader(reader) {}

  bool null() { return m_reader.null(); }
  bool boolean(bool value) { return m_reader.boolean(value); }
  bool number_integer(nlohmann::json::number_integer_t value) {
    return m_reader.number_integer(value);
  }
  bool number_unsigned(nlohmann::json::number_unsigned_t value) {
    return m_reader.number_unsigned(value);
  }
  bool number_float(nlohmann::json::number_float_t value, const std::string& literal) {
    return m_reader.number_float(value, literal);
  }
  bool string(std::string& value) { return m_reader.string(value); }
  // JSON text has no binary values, but nlohmann's SAX interface requires the handler to have this
  // member.
  bool binary(nlohmann::json::binary_t& /*value*/) {
    return m_reader.parse_error("unexpected binary value");
  }
  bool start_object(std::size_t /*elements*/) { return m_reader.start_object(); }
  bool key(std::string& name) { return m_reader.key(name); }
  bool end_object() { return m_reader.end_object(); }
  bool start_array(std::size_t /*elements*/) { return m_reader.start_array(); }
  bool end_array() { return m_reader.end_array(); }
  bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/,
                   const nlohmann::detail::exception& ex) {
    // The token nlohmann quotes may hold broken UTF-8.
    return m_reader.parse_error(text::to_valid_utf8(ex.what()));
  }

private:
  ManifestReader& m_reader;
};

// Common frame of both entry points; `read` supplies the parser and returns false when the parse
// stopped early, in which case the reader holds the message.
template <class Read> Result<Manifest> read_manifest(std::string_view document, Read read) {
  // The JSON reader would skip a UTF-8 byte-order mark silently; the format does not allow one.
  if (document.starts_with("\xEF\xBB\xBF"))
    return fail("byte-order mark at the start of the document (not allowed)");
  ManifestReader reader(document.size());
  // Running out of memory becomes an ordinary failure result; other exceptions pass through to the
  // caller.
  try {
    if (!read(document, reader))
      return fail(reader.error_text());
  } catch (const std::bad_alloc&) {
    return fail("out of memory while reading the manifest");
  }
  return reader.take_manifest();
}

} // namespace

Result<Manifest> parse_manifest(std::string_view document) {
  return read_manifest(document, [](std::string_view text, ManifestReader& reader) {
    return json::read_json(text, reader);
  });
}

Result<Manifest> parse_manifest_with_nlohmann(std::string_view document) {
  return read_manifest(document, [](std::string_view text, ManifestReader& reader) {
    NlohmannEvents events(reader);
    // `sax_parse` returns false when an event does or when the syntax is wrong, which is the
    // result `read_manifest` expects.
    return nlohmann::json::sax_parse(text.begin(), text.end(), &events);
  });
}

// The reader stores `type` as written and rejects no value, so an entry's kind is decided by this
// comparison.
bool is_zip_extract(const ManifestFile& file) noexcept {
  return text::iequals_ascii(file.type, "zip_extract");
}

} // namespace ostravel
