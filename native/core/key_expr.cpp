// Whether a key lies inside a key expression, as the network delivers it:
// a batch of several routes must carry only keys inside the one it was put on.
#include "core/key_expr.hpp"

namespace tarnwick {

namespace {

// One chunk of an expression against one chunk of a key; `$*` matches any
// text, as a glob's star does.
bool chunk_matches(std::string_view expr, std::string_view key) {
  if (key.empty()) return false;
  if (key.front() == '@') return expr == key;
  if (expr == "*") return true;
  // Most chunks are verbatim: the glob below is for `$*` alone.
  if (expr.find('$') == std::string_view::npos) return expr == key;
  std::size_t e = 0, k = 0;
  std::size_t star = std::string_view::npos, resume = 0;
  while (k < key.size()) {
    if (expr.substr(e, 2) == "$*") {
      star = e += 2;
      resume = k;
    } else if (e < expr.size() && expr[e] == key[k]) {
      ++e;
      ++k;
    } else if (star != std::string_view::npos) {
      e = star;
      k = ++resume;
    } else {
      return false;
    }
  }
  while (expr.substr(e, 2) == "$*") e += 2;
  return e == expr.size();
}

// The chunks left of a text, read one at a time; none left once `done`.
struct Chunks {
  std::string_view rest;
  bool done;

  std::string_view next() {
    const std::size_t end = rest.find('/');
    const std::string_view chunk = rest.substr(0, end);
    if (end == std::string_view::npos) {
      done = true;
      rest = {};
    } else {
      rest.remove_prefix(end + 1);
    }
    return chunk;
  }
};

bool chunks_match(Chunks e, Chunks k) {
  while (!e.done) {
    const std::string_view chunk = e.next();
    if (chunk == "**") {
      // Any number of the key's chunks, none verbatim, then the rest.
      while (true) {
        if (chunks_match(e, k)) return true;
        if (k.done) return false;
        const std::string_view skipped = k.next();
        if (!skipped.empty() && skipped.front() == '@') return false;
      }
    }
    if (k.done || !chunk_matches(chunk, k.next())) return false;
  }
  return k.done;
}

}  // namespace

bool key_expr_includes(std::string_view expr, std::string_view key) {
  // A key names one key only: any wildcard in it makes it no key at all.
  if (key.empty() || key.find('*') != std::string_view::npos) return false;
  return chunks_match({expr, expr.empty()}, {key, false});
}

}  // namespace tarnwick
