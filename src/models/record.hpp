#pragma once
// What the request records of both dialects share: a record is a table of named
// members, read from an object (by name) or from an array (by position) and written
// back in table order. Members of an object that the table does not name are kept
// as they came and written after the named ones, in byte order of their names.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/escape.hpp"
#include "json/value.hpp"
#include "json/write.hpp"
#include "models/read_errors.hpp"
#include "models/size_hint.hpp"
#include "util/result.hpp"

namespace models::detail {

using Members = json::Value::object_t;

template <class Record>
struct Field {
  std::string_view name;
  bool required = false;  // absent: "missing field `{name}`"
  // Takes the member's value over; fails with the reading's error text.
  util::Status<std::string> (*read)(Record&, json::Value&) = nullptr;
  // Appends the member's JSON value.
  void (*write)(const Record&, std::string&) = nullptr;
  // Whether the member is written; null: always.
  bool (*present)(const Record&) = nullptr;
  // About the length of the written value, to size the output once.
  std::size_t (*hint)(const Record&) = nullptr;
};

template <class Record, std::size_t N>
struct Schema {
  std::string_view struct_name;  // "struct ChatMessage"
  std::array<Field<Record>, N> fields;  // declaration order: the array form and the writer follow it

  std::size_t find(std::string_view name) const {
    for (std::size_t i = 0; i < N; ++i) {
      if (fields[i].name == name) return i;
    }
    return N;
  }
};

// ---- conversions of one member, chosen by the field's type ----

inline util::Status<std::string> take(json::Value& v, std::string& out) {
  auto r = take_string(v);
  if (!r) return util::Err{std::move(r).error()};
  out = std::move(*r);
  return util::kOk;
}
// Any value, null included, as it came.
inline util::Status<std::string> take(json::Value& v, json::Value& out) {
  out = std::move(v);
  return util::kOk;
}
inline util::Status<std::string> take(json::Value& v, std::optional<std::string>& out) {
  auto r = take_optional_string(v);
  if (!r) return util::Err{std::move(r).error()};
  out = std::move(*r);
  return util::kOk;
}
// Null is absent; any other value is taken as it came.
inline util::Status<std::string> take(json::Value& v, std::optional<json::Value>& out) {
  if (!v.is_null()) out = std::move(v);
  return util::kOk;
}
inline util::Status<std::string> take(json::Value& v, bool& out) {
  auto r = take_bool(v);
  if (!r) return util::Err{std::move(r).error()};
  out = *r;
  return util::kOk;
}
inline util::Status<std::string> take(json::Value& v, std::uint32_t& out) {
  auto r = take_u32(v);
  if (!r) return util::Err{std::move(r).error()};
  out = *r;
  return util::kOk;
}
template <class Record>
util::Status<std::string> take(json::Value& v, std::vector<Record>& out) {
  auto r = take_sequence<Record>(v);
  if (!r) return util::Err{std::move(r).error()};
  out = std::move(*r);
  return util::kOk;
}

inline void put(std::string& out, const std::string& v) { json::write_string(out, v); }
inline void put(std::string& out, const json::Value& v) { json::write_compact(out, v); }
inline void put(std::string& out, bool v) { out += v ? "true" : "false"; }
inline void put(std::string& out, std::uint32_t v) { json::write_uint(out, v); }
template <class T>
void put(std::string& out, const std::optional<T>& v) {
  put(out, *v);
}
template <class Record>
void put(std::string& out, const std::vector<Record>& records) {
  out.push_back('[');
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (i != 0) out.push_back(',');
    records[i].serialize(out);
  }
  out.push_back(']');
}

inline std::size_t hint_of(const std::string& v) { return v.size() + 2; }
inline std::size_t hint_of(const json::Value& v) { return compact_size_hint(v); }
inline std::size_t hint_of(bool) { return 5; }
inline std::size_t hint_of(std::uint32_t) { return 10; }
template <class T>
std::size_t hint_of(const std::optional<T>& v) {
  return hint_of(*v);
}
template <class Record>
std::size_t hint_of(const std::vector<Record>& records) {
  std::size_t n = 2;
  for (const auto& r : records) n += r.size_hint() + 1;
  return n;
}

template <class M>
struct MemberOf;
template <class C, class T>
struct MemberOf<T C::*> {
  using Record = C;
  using Type = T;
};

template <class T>
inline constexpr bool kOptional = false;
template <class T>
inline constexpr bool kOptional<std::optional<T>> = true;

// The field of the record member M, under its JSON name.
template <auto M>
constexpr Field<typename MemberOf<decltype(M)>::Record> field(std::string_view name, bool required = false) {
  using Record = typename MemberOf<decltype(M)>::Record;
  Field<Record> f{name, required, [](Record& r, json::Value& v) { return take(v, r.*M); },
                  [](const Record& r, std::string& out) { put(out, r.*M); }, nullptr,
                  [](const Record& r) { return hint_of(r.*M); }};
  if constexpr (kOptional<typename MemberOf<decltype(M)>::Type>) {
    f.present = [](const Record& r) { return (r.*M).has_value(); };
  }
  return f;
}

// ---- records ----

// Appends sep"name":value.
void write_member(std::string& out, char separator, std::string_view name, const json::Value& value);
// Appends the members as one JSON object.
void write_object(std::string& out, const Members& members);
// "struct ChatMessage with 5 elements"
std::string length_expectation(std::string_view struct_name, std::size_t fields);

template <class Record, std::size_t N>
util::Result<Record, std::string> read_object(Members& members, const Schema<Record, N>& schema) {
  Record record;
  std::array<bool, N> seen{};
  // Members come in name order, so the first failing one in that order is reported.
  for (auto it = members.begin(); it != members.end();) {
    const std::size_t i = schema.find(it->first);
    if (i == N) {
      // The node moves over whole: neither the name nor the value is copied.
      record.extra.insert(record.extra.end(), members.extract(it++));
      continue;
    }
    if (auto s = schema.fields[i].read(record, it->second); !s) return util::Err{std::move(s).error()};
    seen[i] = true;
    ++it;
  }
  for (std::size_t i = 0; i < N; ++i) {
    if (schema.fields[i].required && !seen[i]) return util::Err{missing_field(schema.fields[i].name)};
  }
  return record;
}

template <class Record, std::size_t N>
util::Result<Record, std::string> read_array(json::Value::array_t& elements, const Schema<Record, N>& schema) {
  Record record;
  const std::size_t n = elements.size();
  for (std::size_t i = 0; i < N; ++i) {
    if (i < n) {
      if (auto s = schema.fields[i].read(record, elements[i]); !s) return util::Err{std::move(s).error()};
    } else if (schema.fields[i].required) {
      // The number is the position of the missing element, not the array's length.
      return util::Err{invalid_length(i, length_expectation(schema.struct_name, N))};
    }
  }
  if (n > N) return util::Err{invalid_length(n, kFewerElements)};
  return record;
}

template <class Record, std::size_t N>
util::Result<Record, std::string> read_record(json::Value&& v, const Schema<Record, N>& schema) {
  if (v.is_object()) return read_object(v.get_ref<Members&>(), schema);
  if (v.is_array()) return read_array(v.get_ref<json::Value::array_t&>(), schema);
  return util::Err{invalid_type(v, schema.struct_name)};
}

// Compact JSON: the named members in table order, then, unless `named_only`, the others.
template <class Record, std::size_t N>
void write_record(std::string& out, const Record& record, const Schema<Record, N>& schema, bool named_only = false) {
  char separator = '{';
  for (const auto& f : schema.fields) {
    if (f.present != nullptr && !f.present(record)) continue;
    out.push_back(separator);
    separator = ',';
    out.push_back('"');
    out.append(f.name);
    out.append("\":");
    f.write(record, out);
  }
  if (!named_only) {
    for (const auto& [name, value] : record.extra) {
      write_member(out, separator, name, value);
      separator = ',';
    }
  }
  if (separator == '{') out.push_back('{');
  out.push_back('}');
}

// About the length of the record's compact JSON; escapes are not counted.
template <class Record, std::size_t N>
std::size_t size_hint(const Record& record, const Schema<Record, N>& schema) {
  std::size_t n = record.extra.empty() ? 2 : compact_size_hint(record.extra);
  for (const auto& f : schema.fields) {
    if (f.present == nullptr || f.present(record)) n += f.name.size() + 4 + f.hint(record);
  }
  return n;
}

// The record written into a buffer sized once: doubling would leave up to twice the
// text in the heap, and freeing that much makes the allocator trim and regrow.
template <class Record, std::size_t N>
std::string write_sized(const Record& record, const Schema<Record, N>& schema) {
  const std::size_t hint = size_hint(record, schema);
  std::string out;
  out.reserve(hint + hint / 16);  // the slack covers escapes
  write_record(out, record, schema);
  return out;
}

// The records of a run as a JSON array, each with its named members only.
template <class Record, std::size_t N, class Skip>
void write_named_array(std::string& out, std::span<const Record> run, const Schema<Record, N>& schema, Skip skip) {
  out.push_back('[');
  bool first = true;
  for (const auto& r : run) {
    if (skip(r)) continue;
    if (!first) out.push_back(',');
    first = false;
    write_record(out, r, schema, true);
  }
  out.push_back(']');
}

// Appends the cache-key part of the members no model names. Nothing when there are
// none, so that such requests keep their keys. Otherwise a 0xFF byte, which the UTF-8
// material before it cannot hold, then [request members, [members of each message]]:
// the material stays one-to-one over them.
template <class Request>
void append_extra_material(std::string& out, const Request& request) {
  bool any = !request.extra.empty();
  for (const auto& m : request.messages) any = any || !m.extra.empty();
  if (!any) return;
  out.append("\xFF[");
  write_object(out, request.extra);
  out.append(",[");
  bool first = true;
  for (const auto& m : request.messages) {
    if (!first) out.push_back(',');
    first = false;
    write_object(out, m.extra);
  }
  out.append("]]");
}

}  // namespace models::detail
