/*
 * Reads scalar and string fields from a FlatBuffer's root table by vtable slot, and names field
 * types for SQL. Field and table descriptors come from validating make functions: a field name
 * must be a SQL identifier, and its type must be one of the names in kTypeNames, which also drives
 * field_type_name. decode_flatbuffer_fields follows the root offset to the table, the table's
 * leading signed offset back to its vtable, and each field's slot to its value, checking every
 * read against the buffer size. An absent field becomes NULL, and the first fault stops decoding,
 * keeping the values read before it. sql_column_type maps each type to REAL, TEXT or INTEGER.
 */
#include "stream/flatbuffer_decoder.hpp"

#include <array>
#include <cstring>
#include <utility>

#include "support/text.hpp"

namespace tarnwick {
namespace {

constexpr std::array<std::pair<std::string_view, FlatBufferFieldType>, 8> kTypeNames = {{
    {"bool", FlatBufferFieldType::Bool},
    {"int32", FlatBufferFieldType::Int32},
    {"int64", FlatBufferFieldType::Int64},
    {"uint32", FlatBufferFieldType::UInt32},
    {"uint64", FlatBufferFieldType::UInt64},
    {"float32", FlatBufferFieldType::Float32},
    {"float64", FlatBufferFieldType::Float64},
    {"string", FlatBufferFieldType::String},
}};

constexpr char kOutOfBounds[] = "FlatBuffer field is out of bounds";

// ASCII only: a letter or underscore first, then letters, digits or underscores, so "a9" passes
// and "9a" fails; keywords are not checked.
bool is_sql_identifier(std::string_view name) {
  const auto alpha = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
  };
  if (name.empty() || !alpha(name.front())) return false;
  for (const char c : name.substr(1)) {
    if (!alpha(c) && !(c >= '0' && c <= '9')) return false;
  }
  return true;
}

// Little-endian reads; callers have checked that the bytes exist.
template <class U>
U read_le(std::string_view b, std::uint64_t at) {
  U v = 0;
  for (std::size_t i = 0; i < sizeof(U); ++i) {
    // Byte i lands in bits 8i, whatever the host byte order; for example, the bytes 01 02 read as
    // 0x0201.
    v = static_cast<U>(v | static_cast<U>(static_cast<unsigned char>(b[at + i])) << (8 * i));
  }
  return v;
}

template <class T>
T read_as(std::string_view b, std::uint64_t at) {
  using U = std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>;
  const U bits = read_le<U>(b, at);
  T out;
  std::memcpy(&out, &bits, sizeof out);
  return out;
}

// Reads the value of one present field at position `p` into `out`.
Status read_field(std::string_view b, std::uint64_t p, FlatBufferFieldType type,
                  FlatBufferValue& out) {
  const std::uint64_t n = b.size();
  const auto fits = [&](std::uint64_t width) { return p + width <= n; };
  switch (type) {
    case FlatBufferFieldType::Bool:
      if (p >= n) return Error::value(kOutOfBounds);
      // A bool takes one byte; any nonzero byte becomes 1.
      out = std::int64_t{b[p] != 0 ? 1 : 0};
      return {};
    case FlatBufferFieldType::Int32:
      if (!fits(4)) return Error::value(kOutOfBounds);
      out = std::int64_t{read_as<std::int32_t>(b, p)};
      return {};
    case FlatBufferFieldType::UInt32:
      if (!fits(4)) return Error::value(kOutOfBounds);
      // Every uint32 fits in int64 without loss.
      out = std::int64_t{read_le<std::uint32_t>(b, p)};
      return {};
    case FlatBufferFieldType::Int64:
      if (!fits(8)) return Error::value(kOutOfBounds);
      out = read_as<std::int64_t>(b, p);
      return {};
    case FlatBufferFieldType::UInt64: {
      if (!fits(8)) return Error::value(kOutOfBounds);
      const std::uint64_t v = read_le<std::uint64_t>(b, p);
      // Values of 2**63 and above would turn negative as int64, so they are rejected; 2**63 - 1 is
      // still accepted.
      if (v >= (std::uint64_t{1} << 63)) {
        return Error::value("uint64 FlatBuffer value exceeds SQL integer range");
      }
      out = static_cast<std::int64_t>(v);
      return {};
    }
    case FlatBufferFieldType::Float32:
      if (!fits(4)) return Error::value(kOutOfBounds);
      out = static_cast<double>(read_as<float>(b, p));
      return {};
    case FlatBufferFieldType::Float64:
      if (!fits(8)) return Error::value(kOutOfBounds);
      out = read_as<double>(b, p);
      return {};
    case FlatBufferFieldType::String: {
      if (!fits(4)) return Error::value(kOutOfBounds);
      // A string field holds a uint32 offset from its own position to a length-prefixed string:
      // with p = 20 and an offset of 12, the length is read at 32 and the bytes start at 36.
      const std::uint64_t s = p + read_le<std::uint32_t>(b, p);
      if (s + 4 > n) return Error::value(kOutOfBounds);
      const std::uint64_t len = read_le<std::uint32_t>(b, s);
      if (s + 4 + len > n) return Error::value(kOutOfBounds);
      const std::string_view bytes = b.substr(s + 4, len);
      // Text must be well-formed UTF-8 before it becomes a value.
      if (auto fault = utf8_fault(bytes)) {
        return Error::value("invalid FlatBuffer UTF-8 string: " + *fault);
      }
      out.emplace<std::string>(bytes);
      return {};
    }
  }
  throw InvariantFailure("unknown FlatBuffer field type");
}

}  // namespace

// Linear search over kTypeNames, so every enum value listed there has exactly one name.
std::string_view field_type_name(FlatBufferFieldType type) {
  for (const auto& [name, t] : kTypeNames) {
    if (t == type) return name;
  }
  throw InvariantFailure("unknown FlatBuffer field type");
}

// bool and all four integer types map to INTEGER.
std::string_view sql_column_type(FlatBufferFieldType type) {
  switch (type) {
    case FlatBufferFieldType::Float32:
    case FlatBufferFieldType::Float64:
      return "REAL";
    case FlatBufferFieldType::String:
      return "TEXT";
    default:
      return "INTEGER";
  }
}

Result<FlatBufferFieldCore> FlatBufferFieldCore::make(std::string name, std::uint16_t index,
                                                      std::string_view field_type) {
  // Checks run in order: nonblank name, identifier form, then type name; the index is not checked
  // here.
  if (auto s = validate_nonblank_text("flatbuffer field name", name); !s) return s.error();
  if (!is_sql_identifier(name)) {
    return Error::value("flatbuffer field name must be a SQL identifier");
  }
  for (const auto& [type_name, type] : kTypeNames) {
    // Type names match exactly and case-sensitively, so "Int32" is rejected.
    if (type_name == field_type) return FlatBufferFieldCore{std::move(name), type, index};
  }
  return Error::value(
      "flatbuffer field_type must be bool, float32, float64, int32, int64, uint32, uint64, or "
      "string");
}

Result<FlatBufferTableCore> FlatBufferTableCore::make(std::string name,
                                                      std::vector<FlatBufferFieldCore> fields) {
  if (auto s = validate_nonblank_text("flatbuffer table name", name); !s) return s.error();
  // A table needs at least one field; a blank name is rejected before this check.
  if (fields.empty()) return Error::value("flatbuffer table must expose at least one field");
  return FlatBufferTableCore{std::move(name), std::move(fields)};
}

std::optional<std::string> utf8_fault(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    // Texts are mostly ASCII: eight bytes at a time while no byte has its
    // high bit set.
    std::uint64_t word = 0;
    // The fast path needs eight remaining bytes; a shorter tail is checked one sequence at a time.
    if (i + sizeof word <= bytes.size()) {
      std::memcpy(&word, bytes.data() + i, sizeof word);
      // The mask tests the high bit of every byte at once, and byte order does not matter because
      // every byte is masked the same way; memcpy avoids unaligned reads.
      if ((word & 0x8080808080808080ULL) == 0) {
        i += sizeof word;
        continue;
      }
    }
    // Past a word with a non-ASCII byte, decoding advances one sequence at a time, and the word
    // test is tried again from the next position.
    const Utf8Sequence sequence = utf8_sequence_at(bytes, i);
    if (!sequence.well_formed) {
      if (sequence.truncated) {
        // i is the byte offset where the bad sequence starts; for "abc" followed by a bad byte,
        // the message names index 3.
        return "incomplete utf-8 byte sequence from index " + std::to_string(i);
      }
      return "invalid utf-8 sequence of " + std::to_string(sequence.length) + " bytes from index " +
             std::to_string(i);
    }
    i += sequence.length;
  }
  return std::nullopt;
}

DecodedFields decode_flatbuffer_fields(std::string_view b, const FlatBufferTableCore& table) {
  DecodedFields out;
  const std::uint64_t n = b.size();
  // Fewer than four bytes cannot hold the root offset.
  if (n < 4) {
    out.error = Error::value(kOutOfBounds);
    return out;
  }
  out.values.reserve(table.fields.size());
  for (const FlatBufferFieldCore& field : table.fields) {
    const std::uint64_t root = read_le<std::uint32_t>(b, 0);
    // Ensures the four bytes of the table's vtable offset lie inside the buffer.
    if (root > n - 4) {
      out.error = Error::value(kOutOfBounds);
      return out;
    }
    const std::int32_t soff = read_as<std::int32_t>(b, root);
    if (soff < 0) {
      out.error = Error::value("invalid FlatBuffer table vtable offset");
      return out;
    }
    if (static_cast<std::uint64_t>(soff) > root) {
      out.error = Error::value("invalid FlatBuffer vtable position");
      return out;
    }
    // soff is between 0 and root, so vt is at most root, which is at most n - 4; the two bytes of
    // vsize are therefore in the buffer.
    const std::uint64_t vt = root - static_cast<std::uint64_t>(soff);
    const std::uint64_t vsize = read_le<std::uint16_t>(b, vt);
    // Vtable entries follow two uint16 header fields: field k's offset sits at vt + 4 + 2k. With
    // vsize 10, index 2 reads at vt + 8, while index 3 needs 12 bytes and counts as absent.
    const std::uint64_t slot = 2 * std::uint64_t{field.index};
    std::uint64_t voff = 0;
    if (slot + 6 <= vsize) {
      // A vtable may claim a larger size than the buffer holds.
      if (vt + slot + 6 > n) {
        out.error = Error::value(kOutOfBounds);
        return out;
      }
      voff = read_le<std::uint16_t>(b, vt + 4 + slot);
    }
    // A zero offset means the field is absent; it becomes SQL NULL.
    if (voff == 0) {
      out.values.emplace_back(std::monostate{});
      continue;
    }
    FlatBufferValue& value = out.values.emplace_back();
    // The field's position is relative to the table start, root.
    if (Status read = read_field(b, root + voff, field.type, value); !read) {
      // A failed read leaves no partial value behind; values keeps only the fields before the
      // fault.
      out.values.pop_back();
      out.error = read.error();
      return out;
    }
  }
  return out;
}

}  // namespace tarnwick
