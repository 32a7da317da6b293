#pragma once
// One named member of a request record: how it is read, written and sized, chosen by
// the type of the record's field.

#include <cstddef>
#include <cstdint>
#include <optional>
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
  // Exactly how many bytes `write` appends.
  std::size_t (*size)(const Record&) = nullptr;
};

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
inline util::Status<std::string> take(json::Value& v, std::optional<std::uint32_t>& out) {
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

inline std::size_t size_of(const std::string& v) { return json::written_size(v); }
inline std::size_t size_of(const json::Value& v) { return json::compact_size(v); }
inline std::size_t size_of(bool v) { return v ? 4 : 5; }
inline std::size_t size_of(std::uint32_t v) { return json::uint_size(v); }
template <class T>
std::size_t size_of(const std::optional<T>& v) {
  return size_of(*v);
}
template <class Record>
std::size_t size_of(const std::vector<Record>& records) {
  std::size_t n = records.empty() ? 2 : 1 + records.size();
  for (const auto& r : records) n += r.written_size();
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
                  [](const Record& r) { return hint_of(r.*M); }, [](const Record& r) { return size_of(r.*M); }};
  if constexpr (kOptional<typename MemberOf<decltype(M)>::Type>) {
    f.present = [](const Record& r) { return (r.*M).has_value(); };
  }
  return f;
}

// An optional JSON member whose null counts as sent: absent, and then not written, only
// when the client left it out.
template <auto M>
constexpr Field<typename MemberOf<decltype(M)>::Record> nullable_field(std::string_view name) {
  using Record = typename MemberOf<decltype(M)>::Record;
  auto f = field<M>(name);
  f.read = [](Record& r, json::Value& v) -> util::Status<std::string> {
    (r.*M).emplace(std::move(v));
    return util::kOk;
  };
  return f;
}

}  // namespace models::detail
