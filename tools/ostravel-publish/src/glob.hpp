// The --exclude patterns: shell-like globs over "/"-separated relative paths, matched
// in time linear in the path's length (no backtracking, whatever the pattern).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ostravel::publish {

// A compiled glob: "*" and "?" do not cross "/", "**" does ("**/" also matches no
// folder at all), "[...]" is a character class ("[!...]" or "[^...]" negated, "a-z"
// a range) that never matches "/"; every other character stands for itself.
class Glob {
public:
  explicit Glob(std::string_view pattern);

  // Whether the whole of `text` matches.
  [[nodiscard]] bool matches(std::string_view text) const;
  // Whether `text` up to one of its "/" (exclusive), or the whole of it, matches.
  [[nodiscard]] bool matches_a_folder_of(std::string_view text) const;

private:
  enum class Kind {
    Literal,    // `c`
    AnyChar,    // "?"
    Class,      // "[...]"
    Star,       // "*"
    DoubleStar, // "**"
    SkipTo,     // the start of "**/": may skip to token `skip`
  };
  struct Token {
    Kind kind = Kind::Literal;
    char c = 0;
    std::string set{}; // Class: the members, ranges as "a-z"
    bool negate = false;
    std::size_t skip = 0; // SkipTo: the token after "**/"
  };

  // Adds `state` and every state reachable from it without reading a character.
  void add_state(std::vector<char>& states, std::size_t state) const;
  [[nodiscard]] bool accepts(const Token& token, char c) const;
  // Runs the automaton over `text`: true as soon as `at_boundary(states, at_end)`,
  // asked with the active states before every "/" and at the end, is.
  template <class AtBoundary> bool run(std::string_view text, AtBoundary at_boundary) const;

  std::vector<Token> m_tokens;
};

} // namespace ostravel::publish
