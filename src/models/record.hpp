#pragma once
// What the request records of both dialects share: a record is a table of named
// members, read from an object (by name) or from an array (by position) and written
// back in table order. Members of an object that the table does not name are kept
// as they came and written after the named ones, in byte order of their names.

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "json/value.hpp"
#include "models/field.hpp"
#include "models/read_errors.hpp"
#include "models/size_hint.hpp"
#include "util/result.hpp"

namespace models::detail {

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
  // Members come in name order, so the first failing one in that order is reported,
  // and those the table does not name stay in order as they move over.
  for (auto& member : members) {
    const std::size_t i = schema.find(member.first);
    if (i == N) {
      record.extra.push_back(std::move(member));
      continue;
    }
    if (auto s = schema.fields[i].read(record, member.second); !s) return util::Err{std::move(s).error()};
    seen[i] = true;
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

// Exactly how many bytes write_record appends (all members).
template <class Record, std::size_t N>
std::size_t written_size(const Record& record, const Schema<Record, N>& schema) {
  std::size_t members = 0;
  std::size_t n = 1;  // "}"
  for (const auto& f : schema.fields) {
    if (f.present != nullptr && !f.present(record)) continue;
    ++members;
    n += f.name.size() + 3 + f.size(record);  // "name":
  }
  for (const auto& [name, value] : record.extra) {
    ++members;
    n += json::written_size(name) + 1 + json::compact_size(value);
  }
  return n + (members == 0 ? 1 : members);  // "{" and the commas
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
