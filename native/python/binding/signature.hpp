// One declarative signature per callable. Its text signature (the docstring)
// and its argument matching both come from it, so they cannot disagree.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <type_traits>

#include "python/binding/python.hpp"

namespace tarnwick::py {

struct Param {
  const char* name;
  const char* default_text = nullptr;  // shown in the signature; nullptr: required
  bool keyword_only = false;

  constexpr bool optional() const { return default_text != nullptr; }
  // An explicit None means omission for a parameter whose default is None.
  constexpr bool none_is_default() const {
    return default_text != nullptr && default_text[0] == 'N' && default_text[1] == 'o' &&
           default_text[2] == 'n' && default_text[3] == 'e' && default_text[4] == '\0';
  }
};

constexpr Param req(const char* name) { return {name}; }
constexpr Param opt(const char* name, const char* default_text = "None") {
  return {name, default_text};
}
constexpr Param kwonly(const char* name, const char* default_text = nullptr) {
  return {name, default_text, true};
}

template <std::size_t N>
struct Signature {
  const char* name;
  std::array<Param, N> params;
  static constexpr std::size_t size = N;
};

template <class... P>
constexpr Signature<sizeof...(P)> sig(const char* name, P... params) {
  return {name, {params...}};
}

enum class CallableKind { Function, Method, StaticMethod, Constructor };

// "name($self, a, b=None, *, c=1)\n--\n\n"
std::string text_signature(const char* name, CallableKind kind, const Param* params,
                           std::size_t count);

template <std::size_t N>
std::string text_signature(const Signature<N>& s, CallableKind kind) {
  return text_signature(s.name, kind, s.params.data(), N);
}

// Who is being called, for interpreter-style arity messages.
struct CallSite {
  const char* owner;  // class name, or nullptr for a module function
  const char* name;
  CallableKind kind;
};

// Matches positional and keyword arguments onto `out` (borrowed; nullptr
// where omitted, or where None stands for a None default). Throws
// PythonError with a TypeError set on an arity or keyword problem.
void match_fastcall(const CallSite& site, const Param* params, std::size_t count,
                    PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out);
// Matches a call whose keywords are all the very string objects of
// `names` (the interpreter interns the keywords a call site spells out), by
// identity and without decoding them. False, with `out` to be filled again,
// for anything else: the general matcher then decides, or words the error.
// Inline, so that each signature's copy knows its parameters.
inline bool match_interned_keywords(PyObject* const* names, const Param* params, std::size_t count,
                                    PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                                    PyObject** out) {
  for (std::size_t i = 0; i < count; ++i) out[i] = nullptr;
  for (Py_ssize_t i = 0; i < nargs; ++i) {
    if (static_cast<std::size_t>(i) >= count || params[i].keyword_only) return false;
    out[i] = args[i];
  }
  const Py_ssize_t nkw = PyTuple_Size(kwnames);
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = PyTuple_GetItem(kwnames, k);
    std::size_t i = 0;
    while (i < count && names[i] != key) ++i;
    if (i == count || out[i] != nullptr) return false;
    out[i] = args[nargs + k];
  }
  for (std::size_t i = 0; i < count; ++i) {
    if (out[i] == nullptr && !params[i].optional()) return false;
    if (out[i] == Py_None && params[i].none_is_default()) out[i] = nullptr;
  }
  return true;
}

// The parameter names of `S` as interned strings, made on first use.
template <const auto& S>
PyObject* const* interned_names() {
  constexpr std::size_t N = std::remove_cvref_t<decltype(S)>::size;
  static const std::array<PyObject*, N> names = [] {
    std::array<PyObject*, N> out{};
    // A name that cannot be made stays null and never matches.
    for (std::size_t i = 0; i < N; ++i) {
      out[i] = PyUnicode_InternFromString(S.params[i].name);
      if (out[i] == nullptr) PyErr_Clear();
    }
    return out;
  }();
  return names.data();
}

// `match_fastcall` for a signature known at compile time: a call passing
// only positional arguments, as many as the signature admits, needs no
// keyword or arity bookkeeping.
template <const auto& S>
void match_fastcall(const CallSite& site, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames, PyObject** out) {
  constexpr std::size_t N = std::remove_cvref_t<decltype(S)>::size;
  constexpr auto shape = [] {
    std::size_t leading_required = 0, positional = 0;
    bool simple = true;  // required parameters come first; none is keyword-only
    for (std::size_t i = 0; i < N; ++i) {
      const Param& p = S.params[i];
      if (!p.keyword_only) ++positional;
      if (p.optional()) continue;
      if (p.keyword_only || i != leading_required) simple = false;
      ++leading_required;
    }
    return std::array<std::size_t, 3>{leading_required, positional, simple ? 1u : 0u};
  }();
  if (shape[2] && kwnames == nullptr && static_cast<std::size_t>(nargs) >= shape[0] &&
      static_cast<std::size_t>(nargs) <= shape[1]) {
    for (std::size_t i = 0; i < N; ++i) {
      PyObject* given = i < static_cast<std::size_t>(nargs) ? args[i] : nullptr;
      out[i] = given == Py_None && S.params[i].none_is_default() ? nullptr : given;
    }
    return;
  }
  if (kwnames != nullptr &&
      match_interned_keywords(interned_names<S>(), S.params.data(), N, args, nargs, kwnames, out)) {
    return;
  }
  match_fastcall(site, S.params.data(), N, args, nargs, kwnames, out);
}

void match_tuple(const CallSite& site, const Param* params, std::size_t count, PyObject* args,
                 PyObject* kwargs, PyObject** out);

}  // namespace tarnwick::py
