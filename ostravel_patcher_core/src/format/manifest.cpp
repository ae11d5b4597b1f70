// The manifest reader: JSON events straight into the records, no document tree.
//
// The JSON reader (json_reader.hpp) does the lexing (white space, UTF-8 checks
// inside strings, number literals, trailing text); `ManifestReader` below is a
// state machine over its events that applies the manifest's own rules: key names
// and types, duplicates, null, integer ranges, the array form, required keys.
// manifest_reference.hpp drives the same state machine from nlohmann::json's SAX
// parser, so that the fuzz target can compare the two readers.
#include "ostravel/manifest.hpp"

#include "base/json_reader.hpp"
#include "base/text.hpp"
#include "format/manifest_reference.hpp"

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
#include <type_traits>
#include <utility>
#include <vector>

namespace ostravel {
namespace {

// One row of a field table. Its position is the field's number, which serves as its place in the
// array form, its bit in the `seen` mask and its enumerator's value, so reordering rows changes
// which value of an array goes to which field.
struct FieldSpec {
  std::string_view name;
  FieldType type;
  FieldAbsent absent;
  FieldWritten written;
};

// The field tables of manifest_fields.def, and an enumerator per field for member access.
constexpr auto kManifestFields = std::to_array<FieldSpec>({
#define OSTRAVEL_MANIFEST_FIELD(name, type, absent, written)                                       \
  {#name, FieldType::type, FieldAbsent::absent, FieldWritten::written},
#include "ostravel/manifest_fields.def"
});
constexpr auto kFileFields = std::to_array<FieldSpec>({
#define OSTRAVEL_ENTRY_FIELD(name, type, absent, written)                                          \
  {#name, FieldType::type, FieldAbsent::absent, FieldWritten::written},
#include "ostravel/manifest_fields.def"
});
// Known keys seen in an object are bits of a 32-bit mask.
static_assert(kManifestFields.size() <= 32 && kFileFields.size() <= 32);

// Generated from the same list as the table, so an enumerator's value equals its row index. The
// casts between `int` and this type depend on that.
enum class ManifestField : std::uint8_t {
#define OSTRAVEL_MANIFEST_FIELD(name, type, absent, written) name,
#include "ostravel/manifest_fields.def"
};
enum class FileField : std::uint8_t {
#define OSTRAVEL_ENTRY_FIELD(name, type, absent, written) name,
#include "ostravel/manifest_fields.def"
};

// Calls `f(member)` with the member of field number `field` (an index into the table).
template <class F> bool with_member(Manifest& manifest, int field, F&& f) {
  // `f` is compiled for the type of each member, so it has to accept them all. Its result is
  // passed on, and a number without a field gives false.
  switch (static_cast<ManifestField>(field)) {
#define OSTRAVEL_MANIFEST_FIELD(name, type, absent, written)                                       \
  case ManifestField::name:                                                                        \
    return f(manifest.name);
#include "ostravel/manifest_fields.def"
  }
  return false;
}
template <class F> bool with_member(ManifestFile& file, int field, F&& f) {
  switch (static_cast<FileField>(field)) {
#define OSTRAVEL_ENTRY_FIELD(name, type, absent, written)                                          \
  case FileField::name:                                                                            \
    return f(file.name);
#include "ostravel/manifest_fields.def"
  }
  return false;
}

// Calls `f(spec, member)` for every field, in field order.
template <class F> void for_each_field(const Manifest& manifest, F&& f) {
#define OSTRAVEL_MANIFEST_FIELD(name, type, absent, written)                                       \
  f(kManifestFields[static_cast<std::size_t>(ManifestField::name)], manifest.name);
#include "ostravel/manifest_fields.def"
}
template <class F> void for_each_field(const ManifestFile& file, F&& f) {
#define OSTRAVEL_ENTRY_FIELD(name, type, absent, written)                                          \
  f(kFileFields[static_cast<std::size_t>(FileField::name)], file.name);
#include "ostravel/manifest_fields.def"
}

constexpr int kUnknownField = -1;

// Compares keys byte for byte, so a key in another letter case counts as unknown.
template <std::size_t N>
int find_field(const std::array<FieldSpec, N>& fields, std::string_view key) noexcept {
  for (std::size_t i = 0; i < N; ++i)
    if (fields[i].name == key)
      return static_cast<int>(i);
  return kUnknownField;
}

// The first required field whose bit is not in `seen`, or kUnknownField.
template <std::size_t N>
int first_missing(const std::array<FieldSpec, N>& fields, std::uint32_t seen) noexcept {
  // The static_assert on the table sizes keeps `i` below 32, which the shift needs.
  for (std::size_t i = 0; i < N; ++i)
    if (fields[i].absent == FieldAbsent::Required && (seen & (1U << i)) == 0)
      return static_cast<int>(i);
  return kUnknownField;
}

std::string_view expected_text(FieldType type) noexcept {
  switch (type) {
  case FieldType::String:
    return "a string";
  case FieldType::Boolean:
    return "true or false";
  case FieldType::Unsigned:
    return "an unsigned integer";
  case FieldType::Signed:
    return "a signed 64-bit integer";
  case FieldType::Strings:
    return "an array of strings";
  case FieldType::Entries:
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
  // Also set by `assign` when an unsigned value is too large for a signed field.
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

// A value event first asks `next_slot` where the value belongs, judging by the innermost open
// level, and then stores it, opens a new level or fails. A handler that returns false stops the
// parse and leaves the reason in `m_error`. The handlers for keys and closings use the innermost
// level unchecked, so they rely on the parser to send balanced events. A reader serves one
// document, as nothing resets its state.
class ManifestReader {
public:
  ManifestReader(std::size_t document_size, ExpiryKey expiry) noexcept
      : m_document_size(document_size), m_expiry(expiry) {}

  // --- JSON events (see json_reader.hpp) ---
  bool null() { return scalar(Got::Null); }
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
  bool number_float(double /*value*/, std::string_view literal) {
    // An integer literal too large for 64 bits also arrives here.
    const bool integer_literal = literal.find_first_of(".eE") == std::string_view::npos;
    // 99999999999999999999 has no point or exponent and is out of range, while 1e3 counts as a
    // fraction even though its value is whole.
    return scalar(integer_literal ? Got::OutOfRange : Got::Fraction);
  }
  bool string(std::string& value) {
    // The fields copy the text rather than take it: the lexer then keeps its buffer
    // and each field allocates once, at its final size.
    m_string = &value;
    // `m_string` points into the caller's buffer and is good only during this event; `scalar`
    // copies the text before it returns, or drops it.
    return scalar(Got::String);
  }
  bool start_object();
  bool key(std::string& name);
  bool end_object();
  bool start_array();
  bool end_array();
  bool parse_error(std::string message) { return error(std::move(message)); }

  // Moves the records out, so it is meant to be called once, after a successful read.
  [[nodiscard]] Manifest take_manifest() { return std::move(m_manifest); }
  [[nodiscard]] const std::string& error_text() const noexcept { return m_error; }
  [[nodiscard]] bool finished() const noexcept { return m_finished; }

private:
  // The kinds of open object or array. The two Skip frames stand for containers inside a value
  // that is not kept, at whatever depth.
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
  struct Level {
    Frame frame;
    int field = kUnknownField; // object frames: the field of the last key; string lists: theirs
    std::size_t index = 0;     // array frames: the number of values seen
    std::uint32_t seen = 0;    // record objects: known keys seen
    std::size_t key_set = 0;   // object frames: index into m_key_sets
  };

  // Where the next value goes.
  enum class Owner : std::uint8_t { Top, Manifest, File, FileItem, StringItem, Skip, TooMany };
  // `field` is set only for the owners Manifest and File. For a StringItem the field number is in
  // the enclosing level instead, and the other owners have none, so it must not index a table for
  // them.
  struct Slot {
    Owner owner;
    int field = kUnknownField;
  };

  Slot next_slot();
  bool scalar(Got got);
  bool push(Frame frame);
  bool check_duplicate(const std::string& name, std::string_view where);
  bool wrong_type(const Slot& slot, Got got);
  bool reject(const Slot& slot, Got got);
  // Returns false so that a handler can record its message and stop the parse in one return
  // statement.
  bool error(std::string message) {
    m_error = std::move(message);
    return false;
  }
  // True when manifest field number `field` is read as an unknown key.
  [[nodiscard]] bool skips(int field) const noexcept {
    // The value may then be of any type, since it is never stored or checked against the table,
    // but giving the key twice is still an error.
    return m_expiry == ExpiryKey::Skipped &&
           field == static_cast<int>(ManifestField::expires_at_utc);
  }
  [[nodiscard]] std::string file_where() const {
    // The entry being read is the last one in `files`, because it is appended when its object or
    // array opens. That is why the list is not empty here and its size less one is the entry's
    // index.
    return " in files[" + std::to_string(m_manifest.files.size() - 1) + "]";
  }
  [[nodiscard]] std::string field_where(const Slot& slot) const {
    if (slot.owner == Owner::File)
      return "`" + std::string(kFileFields[static_cast<std::size_t>(slot.field)].name) + "`" +
             file_where();
    return "`" + std::string(kManifestFields[static_cast<std::size_t>(slot.field)].name) + "`";
  }
  // Each stores the current scalar into a member of its type, or returns false when
  // the scalar is not a value of that type (setting `got` to what it was).
  bool assign(std::string& member, Got& got);
  bool assign(bool& member, Got& got);
  bool assign(std::uint64_t& member, Got& got);
  bool assign(std::int64_t& member, Got& got);
  template <class T> bool assign(std::vector<T>& /*member*/, Got& /*got*/) {
    return false; // lists arrive through start_array
  }

  std::size_t m_document_size;
  ExpiryKey m_expiry;
  Manifest m_manifest;
  // The open objects and arrays, innermost last. Empty both before the top value opens and after
  // it closes; `m_finished` tells the two apart.
  std::vector<Level> m_levels;
  // Keys outside the tables (and every key of skipped objects), per open object,
  // for the duplicate rule. Reused across objects to keep allocations down.
  std::vector<std::set<std::string, std::less<>>> m_key_sets;
  // Works as a stack pointer into `m_key_sets`: sets below it belong to open objects, and those
  // from it on are spare.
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

// This is more than a query: in record arrays and lists it also counts the value, so each value
// event must call it exactly once. A second call would shift the values that follow to the wrong
// fields.
ManifestReader::Slot ManifestReader::next_slot() {
  if (m_levels.empty())
    return {m_finished ? Owner::TooMany : Owner::Top};
  Level& level = m_levels.back();
  switch (level.frame) {
  case Frame::ManifestObject:
    // `key` has stored the field number just before, and an unknown key leaves kUnknownField,
    // which sends the value to Skip.
    return level.field == kUnknownField ? Slot{Owner::Skip} : Slot{Owner::Manifest, level.field};
  case Frame::FileObject:
    return level.field == kUnknownField ? Slot{Owner::Skip} : Slot{Owner::File, level.field};
  case Frame::ManifestArray: {
    // A surplus value is refused without being counted, so `index` stays a valid number of fields
    // given.
    if (level.index >= kManifestFields.size())
      return {Owner::TooMany};
    const int field = static_cast<int>(level.index++);
    // The skipped field still uses up its position, so the values after it keep their places. No
    // `key` event comes in the array form, so the name for later messages is set here.
    if (skips(field)) {
      m_skipped_key = kManifestFields[static_cast<std::size_t>(field)].name;
      return {Owner::Skip};
    }
    return {Owner::Manifest, field};
  }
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

// `next_slot` has already counted the offending value, so list messages use the index less one:
// the first element is reported as [0].
bool ManifestReader::wrong_type(const Slot& slot, Got got) {
  switch (slot.owner) {
  case Owner::Top:
    return error("the manifest must be a JSON object or array, not " + std::string(got_text(got)));
  case Owner::FileItem:
    return error("files[" + std::to_string(m_levels.back().index - 1) +
                 "] must be an object or array, not " + std::string(got_text(got)));
  case Owner::StringItem:
    return error(
        "invalid value for " +
        std::string(kManifestFields[static_cast<std::size_t>(m_levels.back().field)].name) + "[" +
        std::to_string(m_levels.back().index - 1) + "]: expected a string, got " +
        std::string(got_text(got)));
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

bool ManifestReader::scalar(Got got) {
  const Slot slot = next_slot();
  // The overload of `assign` is picked by the member's type. It takes `got` by reference and may
  // change it, and since `||` evaluates its left side first, `wrong_type` below sees the changed
  // value.
  const auto store = [&](auto& member) { return assign(member, got); };
  switch (slot.owner) {
  case Owner::Skip:
    // Any scalar will do in a skipped place, null included.
    return true;
  case Owner::Manifest:
    return with_member(m_manifest, slot.field, store) || wrong_type(slot, got);
  case Owner::File:
    return with_member(m_manifest.files.back(), slot.field, store) || wrong_type(slot, got);
  case Owner::StringItem:
    if (got != Got::String)
      return wrong_type(slot, got);
    // The lambda must compile for each member type of the manifest, and `if constexpr` leaves out
    // the push_back where the member is not a list of strings. The field number was put into the
    // level by `start_array`.
    return with_member(m_manifest, m_levels.back().field, [&](auto& member) {
      if constexpr (std::is_same_v<std::remove_cvref_t<decltype(member)>,
                                   std::vector<std::string>>) {
        member.push_back(*m_string);
        return true;
      }
      return false;
    });
  case Owner::TooMany:
  case Owner::Top:
  case Owner::FileItem:
    return reject(slot, got);
  }
  return false;
}

// Words the error for a value that cannot go where it stands: either its type is wrong there, or a
// record's array form already has a value for each field.
bool ManifestReader::reject(const Slot& slot, Got got) {
  if (slot.owner != Owner::TooMany)
    return wrong_type(slot, got);
  if (!m_levels.empty() && m_levels.back().frame == Frame::FileArray)
    return error("files[" + std::to_string(m_manifest.files.size() - 1) + "] has more than " +
                 std::to_string(kFileFields.size()) + " values");
  return error("the manifest array has more than " + std::to_string(kManifestFields.size()) +
               " values");
}

bool ManifestReader::assign(std::string& member, Got& got) {
  if (got != Got::String)
    return false;
  member = *m_string;
  return true;
}

bool ManifestReader::assign(bool& member, Got& got) {
  if (got != Got::Boolean)
    return false;
  member = m_bool;
  return true;
}

// A literal with a minus sign arrives as Negative, so even -0 is refused for an unsigned field.
bool ManifestReader::assign(std::uint64_t& member, Got& got) {
  if (got != Got::Unsigned)
    return false;
  member = m_unsigned;
  return true;
}

// Takes both kinds of integer event, as a literal without a minus sign comes as unsigned.
// 9223372036854775807 is stored, while 9223372036854775808 changes `got`, so that the message
// speaks of the range and not merely of a number.
bool ManifestReader::assign(std::int64_t& member, Got& got) {
  if (got == Got::Negative) {
    member = m_signed;
    return true;
  }
  if (got != Got::Unsigned)
    return false;
  if (m_unsigned > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    got = Got::OutOfRange;
    return false;
  }
  member = static_cast<std::int64_t>(m_unsigned);
  return true;
}

bool ManifestReader::push(Frame frame) {
  Level level{frame};
  if (frame == Frame::ManifestObject || frame == Frame::FileObject || frame == Frame::SkipObject) {
    // Closing an object leaves its keys in the set, so a reused set has to be cleared; otherwise
    // an unknown key found in two successive entries would be reported as a duplicate.
    if (m_open_key_sets == m_key_sets.size())
      m_key_sets.emplace_back();
    else
      m_key_sets[m_open_key_sets].clear();
    level.key_set = m_open_key_sets++;
  }
  m_levels.push_back(level);
  return true;
}

bool ManifestReader::start_object() {
  const Slot slot = next_slot();
  switch (slot.owner) {
  case Owner::Top:
    return push(Frame::ManifestObject);
  case Owner::FileItem:
    // The entry must exist before its first field arrives, because field values are stored into
    // `files.back()`. If the entry later proves faulty, the whole manifest is dropped with it.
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
    if (type == FieldType::Strings) {
      // The level carries the field number so that each string finds its list and an error can
      // name it. It is set after the push, when the new level is the last.
      push(Frame::StringList);
      m_levels.back().field = slot.field;
      return true;
    }
    if (type == FieldType::Entries) { // `files`, the one list of entries
      // A declared `file_count` (written before `files`) saves the list's regrowth; the
      // document's size bounds what a false count can reserve.
      constexpr std::size_t kSmallestEntryBytes = 12; // ["","",0,""]
      // A count of 1000000 in a document of 1200 bytes reserves only 1200 / 12 = 100 entries.
      m_manifest.files.reserve(static_cast<std::size_t>(
          std::min<std::uint64_t>(m_manifest.file_count, m_document_size / kSmallestEntryBytes)));
      return push(Frame::FileList);
    }
    break;
  }
  // No field of an entry takes an array, so one is refused here whatever the field.
  case Owner::File:
  case Owner::StringItem:
  case Owner::TooMany:
    break;
  }
  return reject(slot, Got::Array);
}

// Comes before the key's value and leaves the field number in the level, where `next_slot` picks
// it up. Inside a skipped object only duplicates matter, and `m_skipped_key` keeps the name of the
// outer key.
bool ManifestReader::key(std::string& name) {
  Level& level = m_levels.back();
  if (level.frame == Frame::SkipObject)
    return check_duplicate(name, " inside the value of `" + m_skipped_key + "`");

  const bool is_file = level.frame == Frame::FileObject;
  int field = is_file ? find_field(kFileFields, name) : find_field(kManifestFields, name);
  if (!is_file && skips(field))
    field = kUnknownField;
  level.field = field;
  if (field == kUnknownField) {
    // An unknown key is no error in itself; its value is read and dropped.
    m_skipped_key = name;
    return check_duplicate(name, is_file ? file_where() : std::string());
  }
  // Known keys need just a bit each, which spares the key set an insertion for them. `end_object`
  // uses the same bits to find required keys that never came.
  const std::uint32_t bit = 1U << static_cast<unsigned>(field);
  if ((level.seen & bit) != 0)
    return error("duplicate key `" + name + "`" + (is_file ? file_where() : std::string()));
  level.seen |= bit;
  return true;
}

// Looks only at the innermost object's own keys, so a nested object may repeat a name used outside
// it.
bool ManifestReader::check_duplicate(const std::string& name, std::string_view where) {
  auto& keys = m_key_sets[m_levels.back().key_set];
  if (!keys.insert(name).second)
    return error("duplicate key `" + name + "`" + std::string(where));
  return true;
}

// The values of an array form mark their fields as seen.
std::uint32_t given_fields(std::size_t values) noexcept {
  // Three values give the mask 0b111. The case of 32 stands apart because shifting a 32-bit number
  // by 32 is undefined.
  return values >= 32 ? ~0U : (1U << values) - 1;
}

bool ManifestReader::end_object() {
  // Copied, as the pop destroys the original while the checks below still need its frame and its
  // mask.
  const Level level = m_levels.back();
  m_levels.pop_back();
  // Hands back the set that `push` took. Arrays take none, so `end_array` has no such step.
  --m_open_key_sets;
  const bool is_file = level.frame == Frame::FileObject;
  if (is_file || level.frame == Frame::ManifestObject) {
    const FieldSpec* fields = is_file ? kFileFields.data() : kManifestFields.data();
    const int missing = is_file ? first_missing(kFileFields, level.seen)
                                : first_missing(kManifestFields, level.seen);
    if (missing != kUnknownField)
      return error("missing key `" + std::string(fields[missing].name) + "`" +
                   (is_file ? file_where() : std::string()));
  }
  // Becomes true when the top value closes, after which `next_slot` has no place for another.
  m_finished = m_levels.empty();
  return true;
}

bool ManifestReader::end_array() {
  const Level level = m_levels.back();
  m_levels.pop_back();
  if (level.frame == Frame::FileArray) {
    // An array may stop early if the fields left out at its end are all optional. It cannot leave
    // one out in the middle, since values are matched to fields by position.
    if (const int missing = first_missing(kFileFields, given_fields(level.index));
        missing != kUnknownField)
      return error("files[" + std::to_string(m_manifest.files.size() - 1) + "] ends before `" +
                   std::string(kFileFields[static_cast<std::size_t>(missing)].name) + "`");
  } else if (level.frame == Frame::ManifestArray) {
    if (const int missing = first_missing(kManifestFields, given_fields(level.index));
        missing != kUnknownField)
      return error("the manifest array ends before `" +
                   std::string(kManifestFields[static_cast<std::size_t>(missing)].name) + "`");
  }
  m_finished = m_levels.empty();
  return true;
}

// Drives `ManifestReader` from nlohmann::json's SAX parser.
class NlohmannEvents {
public:
  explicit NlohmannEvents(ManifestReader& reader) noexcept : m_reader(reader) {}

  bool null() { return m_reader.null(); }
  bool boolean(bool value) { return m_reader.boolean(value); }
  bool number_integer(nlohmann::json::number_integer_t value) {
    return m_reader.number_integer(value);
  }
  bool number_unsigned(nlohmann::json::number_unsigned_t value) {
    return m_reader.number_unsigned(value);
  }
  // Hands on the literal as well, since only its text tells an integer too large for 64 bits from
  // a fraction.
  bool number_float(nlohmann::json::number_float_t value, const std::string& literal) {
    return m_reader.number_float(value, literal);
  }
  bool string(std::string& value) { return m_reader.string(value); }
  // The SAX interface of nlohmann::json requires this handler, though JSON text has no binary
  // values.
  bool binary(nlohmann::json::binary_t& /*value*/) {
    return m_reader.parse_error("unexpected binary value");
  }
  bool start_object(std::size_t /*elements*/) { return m_reader.start_object(); }
  bool key(std::string& name) { return m_reader.key(name); }
  bool end_object() { return m_reader.end_object(); }
  bool start_array(std::size_t /*elements*/) { return m_reader.start_array(); }
  bool end_array() { return m_reader.end_array(); }
  // Called for syntax errors. When another handler returns false, the parser just stops, so the
  // message which the reader has already set is kept.
  bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/,
                   const nlohmann::detail::exception& ex) {
    // The token nlohmann quotes may hold broken UTF-8.
    return m_reader.parse_error(text::to_valid_utf8(ex.what()));
  }

private:
  ManifestReader& m_reader;
};

// The frame around both parsers. `read` must feed the document to the reader and return false on
// failure, with the reader holding the message. Running out of memory becomes an ordinary error,
// while other exceptions pass through.
template <class Read>
Result<Manifest> read_manifest(std::string_view document, ExpiryKey expiry, Read read) {
  // The JSON reader would skip a UTF-8 byte-order mark silently; the format does not allow one.
  if (document.starts_with("\xEF\xBB\xBF"))
    return fail("byte-order mark at the start of the document (not allowed)");
  ManifestReader reader(document.size(), expiry);
  try {
    if (!read(document, reader))
      return fail(reader.error_text());
  } catch (const std::bad_alloc&) {
    return fail("out of memory while reading the manifest");
  }
  return reader.take_manifest();
}

// A record's JSON object: its fields in table order, each written by the table's rule.
template <class Record> nlohmann::ordered_json record_json(const Record& record, bool package) {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  for_each_field(record, [&](const FieldSpec& field, const auto& member) {
    using Member = std::remove_cvref_t<decltype(member)>;
    // A member equal to its type's empty value, such as 0, false, "" or an empty list, counts as
    // not set. The rule WhenSet then leaves it out, and ForPackage does so unless the record is a
    // package.
    const bool set = member != Member{};
    if (!set && (field.written == FieldWritten::WhenSet ||
                 (field.written == FieldWritten::ForPackage && !package)))
      return;
    nlohmann::ordered_json& value = json[std::string(field.name)];
    if constexpr (std::is_same_v<Member, std::vector<ManifestFile>>) {
      value = nlohmann::ordered_json::array();
      // Each entry decides by its own type whether it is a package; the manifest itself is written
      // as none.
      for (const ManifestFile& file : member)
        value.push_back(record_json(file, is_zip_extract(file)));
    } else {
      value = member;
    }
  });
  return json;
}

} // namespace

Result<Manifest> parse_manifest(std::string_view document, ExpiryKey expiry) {
  return read_manifest(document, expiry, [](std::string_view text, ManifestReader& reader) {
    return json::read_json(text, reader);
  });
}

Result<Manifest> parse_manifest_with_nlohmann(std::string_view document) {
  return read_manifest(document, ExpiryKey::Read,
                       [](std::string_view text, ManifestReader& reader) {
                         NlohmannEvents events(reader);
                         // By default sax_parse is strict, so text after the top value is an
                         // error.
                         return nlohmann::json::sax_parse(text.begin(), text.end(), &events);
                       });
}

// Indents by two spaces and leaves non-ASCII characters unescaped. Broken UTF-8 in a string is
// written as the replacement character; with the default handler, `dump` would throw instead.
std::string manifest_text(const Manifest& manifest) {
  return record_json(manifest, false)
             .dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) +
         "\n";
}

// `record_json` asks this for each entry, so the answer also decides whether fields with the
// ForPackage rule are written while empty.
bool is_zip_extract(const ManifestFile& file) noexcept {
  return text::iequals_ascii(file.type, "zip_extract");
}

// Returns a copy that does not depend on the entry's lifetime. It can be empty, as the path is not
// checked.
std::string entry_label(const ManifestFile& file) {
  return text::is_blank(file.display_name) ? file.path : file.display_name;
}

} // namespace ostravel
