// The private Graph method that counts, for an exporting link, each route's
// entries in the samples of several routes it keeps for late joiners. A
// sample carries hundreds of routes at once: counted one route at a time
// in the interpreter, at 124 ns a route, that was a tenth of the sender's
// CPU an envelope at a thousand routes written round robin.
#include <cstring>

#include "python/py_graph.hpp"

namespace tarnwick::py {
namespace {

constexpr auto kTallyKept = sig("_tally_kept", req("spare"), req("members"), req("sign"));

std::uint32_t word(std::string_view words, std::size_t i) {
  std::uint32_t value = 0;
  std::memcpy(&value, words.data() + (4 * i), sizeof value);
  return value;
}

// A sample's members as `_export_samples` lists them, u32 in the machine's
// order: the group, then per route kSampleMemberWords, its id and its
// envelope count first.
//
// Adds (`sign` 1) or takes away (`sign` -1) each member's envelopes from its
// route's spare, an int64 in the machine's order at the route's id in the
// bytearray `spare`: entries kept less the route's history. After taking
// away, the positions in `members` (as u32) of the routes left short; None
// after adding. Nothing is changed unless every member is in range.
Ref graph_tally_kept(GraphHandle& /*graph*/, const Args<3>& a) {
  if (!PyByteArray_Check(a[0].obj)) raise_argument_type_error(a[0].name, "expected a bytearray");
  std::string_view members;
  if (!bytes_view(a[1].obj, members)) raise_argument_type_error(a[1].name, "expected bytes");
  const std::int64_t sign = to_i64(a[2]);
  if (sign != 1 && sign != -1) raise(PyExc_ValueError, "sign must be 1 or -1");
  const auto spare_bytes = static_cast<std::size_t>(PyByteArray_Size(a[0].obj));
  if (spare_bytes % sizeof(std::int64_t) != 0) {
    raise(PyExc_ValueError, "spare must hold whole int64 counts");
  }
  const std::size_t routes = spare_bytes / sizeof(std::int64_t);
  const std::size_t words = members.size() / 4;
  if (members.size() % 4 != 0 || words == 0 || (words - 1) % kSampleMemberWords != 0) {
    raise(PyExc_ValueError, "members must be a group and whole members of 7 u32");
  }
  for (std::size_t i = 1; i < words; i += kSampleMemberWords) {
    if (word(members, i) >= routes) raise(PyExc_IndexError, "a member's route has no spare count");
  }
  char* const spare = PyByteArray_AsString(a[0].obj);
  Ref short_of = sign < 0 ? new_list(0) : Ref::none();
  for (std::size_t i = 1; i < words; i += kSampleMemberWords) {
    char* const at = spare + (sizeof(std::int64_t) * word(members, i));
    std::int64_t value = 0;
    std::memcpy(&value, at, sizeof value);
    value += sign * static_cast<std::int64_t>(word(members, i + 1));
    std::memcpy(at, &value, sizeof value);
    if (sign < 0 && value < 0 && PyList_Append(short_of.get(), to_py(i).get()) != 0) {
      throw_python_error();
    }
  }
  return short_of;
}

}  // namespace

void add_kept_methods(ClassDef<GraphHandle>& def) { def.method<kTallyKept, graph_tally_kept>(); }

}  // namespace tarnwick::py
