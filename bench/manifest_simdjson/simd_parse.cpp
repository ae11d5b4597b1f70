// Prototype, for measurement only: the manifest read with simdjson On-Demand, with the
// strict rules on top (duplicate keys also in skipped values, "-0" refused in unsigned
// fields, raw NUL, depth 1024, trailing text, exact manifest-level messages).
// Not covered: the array form, the position-carrying syntax-error texts.
#include "ostravel/manifest.hpp"
#include <simdjson.h>
#include <set>
#include <string>
#include <limits>

namespace proto {
using namespace simdjson;
using ostravel::Manifest;
using ostravel::ManifestFile;

// Walks the document front to back and fills the caller's records. A method that returns false has
// left the reason in `error`, and its callers pass the false straight up, so the first failure
// ends the walk.
struct Walker {
  std::string error;
  bool fail(std::string m) { error = std::move(m); return false; }
  bool syntax(error_code e) { return fail(std::string("syntax error: ") + error_message(e)); }

  static std::string_view got(ondemand::value& v) {
    ondemand::json_type t;
    if (v.type().get(t)) return "a value";
    switch (t) {
    case ondemand::json_type::null: return "null";
    case ondemand::json_type::boolean: return "a boolean";
    case ondemand::json_type::string: return "a string";
    case ondemand::json_type::object: return "an object";
    case ondemand::json_type::array: return "an array";
    case ondemand::json_type::number: {
      std::string_view raw = v.raw_json_token();
      // The sign is tested first, so -1.5 is "a negative number", while 1.5 and 1e3 have a
      // fraction or exponent. An integer too large for 64 bits, such as 99999999999999999999, ends
      // as plain "a number".
      if (raw.starts_with('-')) return "a negative number";
      if (raw.find_first_of(".eE") != raw.npos) return "a number with a fraction or exponent";
      return "a number";
    }
    }
    return "a value";
  }

  // Reads the value of an unknown key and drops it, still applying the strict rules. `depth` is
  // the level of this value: 1024 is still read, a child at 1025 is refused before it is opened,
  // which also bounds the recursion.
  bool skip(ondemand::value v, std::size_t depth, std::string_view where) {
    if (depth > 1024) return fail("nesting deeper than 1024 levels");
    ondemand::json_type t;
    if (auto e = v.type().get(t)) return syntax(e);
    switch (t) {
    case ondemand::json_type::object: {
      ondemand::object o;
      if (auto e = v.get_object().get(o)) return syntax(e);
      // One set per object, so a nested or sibling object may use the same key again. The views
      // point into the parser's string buffer, which lasts until the parser takes its next
      // document.
      std::set<std::string_view> keys;
      for (auto field : o) {
        std::string_view key;
        // An error in stepping to this field also surfaces here, before its value is used.
        // Comparing unescaped keys makes two spellings of one key duplicates.
        if (auto e = field.unescaped_key().get(key)) return syntax(e);
        if (!keys.insert(key).second) return fail("duplicate key `" + std::string(key) + "`" + std::string(where));
        if (!skip(field.value(), depth + 1, where)) return false;
      }
      return true;
    }
    case ondemand::json_type::array: {
      ondemand::array a;
      if (auto e = v.get_array().get(a)) return syntax(e);
      for (auto item : a) {
        ondemand::value iv;
        if (auto e = item.get(iv)) return syntax(e);
        if (!skip(iv, depth + 1, where)) return false;
      }
      return true;
    }
    // Scalars are converted although the result is dropped: On-Demand checks a token only when it
    // is read, so a bad escape or malformed number would otherwise pass unnoticed.
    case ondemand::json_type::string: {
      std::string_view s;
      if (auto e = v.get_string().get(s)) return syntax(e);
      return true;
    }
    case ondemand::json_type::number: {
      ondemand::number n;
      if (auto e = v.get_number().get(n)) return syntax(e);
      return true;
    }
    case ondemand::json_type::boolean: {
      bool b;
      if (auto e = v.get_bool().get(b)) return syntax(e);
      return true;
    }
    case ondemand::json_type::null:
      if (!v.is_null()) return syntax(INCORRECT_TYPE);
      return true;
    }
    return true;
  }

  // `where` is a callable, so the text naming the field is built only on failure and good values
  // cost no string work. The bytes are copied into `out`, which leaves the record independent of
  // the parser's buffer.
  template <class W> bool text(ondemand::value v, std::string& out, const W& where) {
    std::string_view s;
    if (v.get_string().get(s)) return fail("invalid value for " + where() + ": expected a string, got " + std::string(got(v)));
    out.assign(s);
    return true;
  }
  template <class W> bool boolean(ondemand::value v, bool& out, const W& where) {
    if (v.get_bool().get(out)) return fail("invalid value for " + where() + ": expected true or false, got " + std::string(got(v)));
    return true;
  }
  template <class W> bool unsigned_(ondemand::value v, std::uint64_t& out, const W& where) {
    std::string_view raw = v.raw_json_token();
    // Looking at the raw token does not consume the value, so the sign can be tested before the
    // conversion.
    if (raw.starts_with('-') || v.get_uint64().get(out))
      return fail("invalid value for " + where() + ": expected an unsigned integer, got " + std::string(got(v)));
    return true;
  }
  template <class W> bool signed_(ondemand::value v, std::int64_t& out, const W& where) {
    if (v.get_int64().get(out))
      return fail("invalid value for " + where() + ": expected a signed 64-bit integer, got " + std::string(got(v)));
    return true;
  }

  // Fills `f` from one object of `files`; `index` serves only the messages. An absent optional key
  // leaves its field as it was, and a failure can leave `f` half filled.
  bool entry(ondemand::value v, ManifestFile& f, std::size_t index) {
    ondemand::object o;
    if (v.get_object().get(o)) return fail("files[" + std::to_string(index) + "] must be an object or array, not " + std::string(got(v)));
    auto in = [&] { return " in files[" + std::to_string(index) + "]"; };
    std::set<std::string_view> unknown;
    std::uint32_t seen = 0;
    for (auto field : o) {
      std::string_view key;
      if (auto e = field.unescaped_key().get(key)) return syntax(e);
      // A name's position is also its bit in `seen` and its case in the switch, so all three must
      // change together, along with the loop bound: sha256 is at 3, sets 1 << 3 = 8 and goes to
      // case 3.
      static constexpr std::string_view names[] = {"type", "path", "size", "sha256", "extract_to", "install_marker", "delete_after_extract", "display_name", "contained_files", "executable"};
      int i = -1;
      for (int k = 0; k < 10; ++k) if (names[k] == key) { i = k; break; }
      if (i < 0) {
        if (!unknown.insert(key).second) return fail("duplicate key `" + std::string(key) + "`" + in());
        if (!skip(field.value(), 3, " inside the value of `" + std::string(key) + "`")) return false;
        continue;
      }
      if (seen & (1u << i)) return fail("duplicate key `" + std::string(key) + "`" + in());
      seen |= 1u << i;
      auto where = [&] { return "`" + std::string(key) + "`" + in(); };
      ondemand::value fv = field.value();
      bool ok = true;
      switch (i) {
      case 0: ok = text(fv, f.type, where); break;
      case 1: ok = text(fv, f.path, where); break;
      case 2: ok = unsigned_(fv, f.size, where); break;
      case 3: ok = text(fv, f.sha256, where); break;
      case 4: ok = text(fv, f.extract_to, where); break;
      case 5: ok = text(fv, f.install_marker, where); break;
      case 6: ok = boolean(fv, f.delete_after_extract, where); break;
      case 7: ok = text(fv, f.display_name, where); break;
      case 8: ok = unsigned_(fv, f.contained_files, where); break;
      case 9: ok = boolean(fv, f.executable, where); break;
      }
      if (!ok) return false;
    }
    // 2 and 8 are the bits of path and sha256. With only type and path present `seen` is 1 + 2 =
    // 3, and 3 & 8 is 0, so sha256 is reported; with both absent, path is named.
    if (!(seen & 2)) return fail("missing key `path`" + in());
    if (!(seen & 8)) return fail("missing key `sha256`" + in());
    return true;
  }

  // Uses the same name, bit and case scheme as `entry`, with 12 names. No key is required at this
  // level: an absent one leaves its field in `m` unchanged.
  bool manifest(ondemand::document& doc, Manifest& m) {
    ondemand::object o;
    if (auto e = doc.get_object().get(o)) return syntax(e);
    std::set<std::string_view> unknown;
    std::uint32_t seen = 0;
    for (auto field : o) {
      std::string_view key;
      if (auto e = field.unescaped_key().get(key)) return syntax(e);
      static constexpr std::string_view names[] = {"manifest_version", "game", "channel", "version", "generated_at_utc", "base_url", "entry", "delete_unknown_patch_files", "protected_dirs", "file_count", "total_size", "files"};
      int i = -1;
      for (int k = 0; k < 12; ++k) if (names[k] == key) { i = k; break; }
      if (i < 0) {
        if (!unknown.insert(key).second) return fail("duplicate key `" + std::string(key) + "`");
        if (!skip(field.value(), 2, " inside the value of `" + std::string(key) + "`")) return false;
        continue;
      }
      if (seen & (1u << i)) return fail("duplicate key `" + std::string(key) + "`");
      seen |= 1u << i;
      auto where = [&] { return "`" + std::string(key) + "`"; };
      ondemand::value fv = field.value();
      bool ok = true;
      switch (i) {
      case 0: ok = signed_(fv, m.manifest_version, where); break;
      case 1: ok = text(fv, m.game, where); break;
      case 2: ok = text(fv, m.channel, where); break;
      case 3: ok = text(fv, m.version, where); break;
      case 4: ok = text(fv, m.generated_at_utc, where); break;
      case 5: ok = text(fv, m.base_url, where); break;
      case 6: ok = text(fv, m.entry, where); break;
      case 7: ok = boolean(fv, m.delete_unknown_patch_files, where); break;
      case 8: {
        ondemand::array a;
        if (fv.get_array().get(a)) return fail("invalid value for `protected_dirs`: expected an array of strings, got " + std::string(got(fv)));
        for (auto item : a) {
          ondemand::value iv;
          if (auto e = item.get(iv)) return syntax(e);
          std::string s;
          // The index is the number of strings already taken: after two good ones, a bad third is
          // reported as protected_dirs[2].
          if (!text(iv, s, [&] { return "protected_dirs[" + std::to_string(m.protected_dirs.size()) + "]"; })) return false;
          m.protected_dirs.push_back(std::move(s));
        }
        break;
      }
      case 9: ok = unsigned_(fv, m.file_count, where); break;
      case 10: ok = unsigned_(fv, m.total_size, where); break;
      case 11: {
        ondemand::array a;
        if (fv.get_array().get(a)) return fail("invalid value for `files`: expected an array of entries, got " + std::string(got(fv)));
        m.files.reserve(m.file_count);
        for (auto item : a) {
          ondemand::value iv;
          if (auto e = item.get(iv)) return syntax(e);
          // The record is created first and filled in place; the reference stays valid because
          // `entry` does not touch the vector.
          m.files.emplace_back();
          if (!entry(iv, m.files.back(), m.files.size() - 1)) return false;
        }
        break;
      }
      }
      if (!ok) return false;
    }
    return true;
  }
};

ostravel::Result<Manifest> parse(std::string_view document) {
  if (document.starts_with("\xEF\xBB\xBF")) return ostravel::fail("byte-order mark at the start of the document (not allowed)");
  // Its buffers are reused from call to call, so repeated runs need not allocate them again. A
  // parser serves one document at a time, hence one for each thread.
  static thread_local ondemand::parser parser;
  // simdjson may read beyond the end of the text, and this copy adds the spare bytes for that. It
  // must outlive `doc`, and making it is part of the time measured for this parser.
  padded_string padded(document);
  ondemand::document doc;
  if (auto e = parser.iterate(padded).get(doc)) return ostravel::fail(std::string("syntax error: ") + error_message(e));
  Walker w;
  Manifest m;
  if (!w.manifest(doc, m)) return ostravel::fail(w.error);
  // Once the document is used up, current_location gives an error, so success here means text is
  // left over, as in `{} x`. The test makes sense only after the walk has reached the closing
  // brace.
  const char* rest = nullptr;
  if (!doc.current_location().get(rest)) return ostravel::fail("syntax error: unexpected text after the document");
  return m;
}
} // namespace proto
