#include "glob.hpp"

#include <algorithm>

namespace ostravel::publish {

namespace {

bool in_class(std::string_view set, char c) {
  for (std::size_t i = 0; i < set.size(); ++i) {
    if (i + 2 < set.size() && set[i + 1] == '-') {
      if (c >= set[i] && c <= set[i + 2])
        return true;
      i += 2;
    } else if (c == set[i]) {
      return true;
    }
  }
  return false;
}

} // namespace

Glob::Glob(std::string_view pattern) {
  for (std::size_t i = 0; i < pattern.size();) {
    if (pattern.substr(i).starts_with("**/")) {
      // "(anything ending in /)?": skip it all, or any characters and then "/".
      m_tokens.push_back({.kind = Kind::SkipTo, .skip = m_tokens.size() + 3});
      m_tokens.push_back({.kind = Kind::DoubleStar});
      m_tokens.push_back({.kind = Kind::Literal, .c = '/'});
      i += 3;
    } else if (pattern.substr(i).starts_with("**")) {
      m_tokens.push_back({.kind = Kind::DoubleStar});
      i += 2;
    } else if (pattern[i] == '*') {
      m_tokens.push_back({.kind = Kind::Star});
      ++i;
    } else if (pattern[i] == '?') {
      m_tokens.push_back({.kind = Kind::AnyChar});
      ++i;
    } else if (const std::size_t close =
                   pattern[i] == '[' ? pattern.find(']', i + 2) : std::string_view::npos;
               close != std::string_view::npos) {
      // The first character of the class may be "]" itself.
      std::string_view set = pattern.substr(i + 1, close - i - 1);
      const bool negate = set.starts_with('!') || set.starts_with('^');
      if (negate)
        set.remove_prefix(1);
      m_tokens.push_back({.kind = Kind::Class, .set = std::string(set), .negate = negate});
      i = close + 1;
    } else {
      m_tokens.push_back({.kind = Kind::Literal, .c = pattern[i]});
      ++i;
    }
  }
}

void Glob::add_state(std::vector<char>& states, std::size_t state) const {
  // Without reading a character, a state only leads forward: a loop, not a recursion
  // as deep as the pattern is long.
  std::vector<std::size_t> pending{state};
  while (!pending.empty()) {
    const std::size_t current = pending.back();
    pending.pop_back();
    if (states[current] != 0)
      continue;
    states[current] = 1;
    if (current == m_tokens.size())
      continue;
    const Token& token = m_tokens[current];
    if (token.kind == Kind::Star || token.kind == Kind::DoubleStar)
      pending.push_back(current + 1); // none of the characters
    else if (token.kind == Kind::SkipTo)
      pending.insert(pending.end(), {current + 1, token.skip});
  }
}

bool Glob::accepts(const Token& token, char c) const {
  switch (token.kind) {
  case Kind::Literal:
    return c == token.c;
  case Kind::AnyChar:
  case Kind::Star:
    return c != '/';
  case Kind::Class:
    return c != '/' && in_class(token.set, c) != token.negate;
  case Kind::DoubleStar:
    return true;
  case Kind::SkipTo:
    return false;
  }
  return false;
}

template <class AtBoundary> bool Glob::run(std::string_view text, AtBoundary at_boundary) const {
  // One pass with the set of every state the text so far can be in: each character
  // costs at most one step per token.
  std::vector<char> states(m_tokens.size() + 1, 0);
  std::vector<char> next(states.size(), 0);
  add_state(states, 0);
  for (const char c : text) {
    if (c == '/' && at_boundary(states, false))
      return true;
    std::ranges::fill(next, 0);
    bool any = false;
    for (std::size_t state = 0; state < m_tokens.size(); ++state) {
      if (states[state] == 0 || !accepts(m_tokens[state], c))
        continue;
      const Kind kind = m_tokens[state].kind;
      // A star reads on in place; every other token moves on.
      add_state(next, kind == Kind::Star || kind == Kind::DoubleStar ? state : state + 1);
      any = true;
    }
    if (!any)
      return false;
    states.swap(next);
  }
  return at_boundary(states, true);
}

bool Glob::matches(std::string_view text) const {
  return run(text, [this](const std::vector<char>& states, bool at_end) {
    return at_end && states[m_tokens.size()] != 0;
  });
}

bool Glob::matches_a_folder_of(std::string_view text) const {
  return run(text, [this](const std::vector<char>& states, bool /*at_end*/) {
    return states[m_tokens.size()] != 0;
  });
}

} // namespace ostravel::publish
