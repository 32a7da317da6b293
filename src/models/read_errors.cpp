/*
 * Builds the texts of a failed conversion from a JSON value into a record, and the small typed
 * readers that return them. unexpected names the value found, and invalid_type, invalid_length and
 * missing_field wrap that name or a count into a full message. Each take_ function checks the kind
 * of value first and either hands back its content or returns such a message. Strings inside
 * messages are written JSON-escaped and numbers through the json writers, so a message shows the
 * value as it looked in the request.
 */
#include "models/read_errors.hpp"

#include <limits>

#include "json/escape.hpp"

namespace models::detail {

std::string unexpected(const json::Value& v) {
  std::string out;
  switch (v.type()) {
    case json::Value::value_t::boolean:
      // The word sits in backquotes like the numbers below, giving "boolean `true`" or "boolean
      // `false`".
      out = v.get_ref<const json::Value::boolean_t&>() ? "boolean `true`" : "boolean `false`";
      return out;
    case json::Value::value_t::number_unsigned:
      out = "integer `";
      json::write_uint(out, v.get_ref<const json::Value::number_unsigned_t&>());
      out.push_back('`');
      return out;
    case json::Value::value_t::number_integer:
      out = "integer `";
      json::write_int(out, v.get_ref<const json::Value::number_integer_t&>());
      out.push_back('`');
      return out;
    case json::Value::value_t::number_float:
      out = "floating point `";
      json::write_double(out, v.get_ref<const json::Value::number_float_t&>());
      out.push_back('`');
      return out;
    case json::Value::value_t::string:
      out = "string ";
      // write_string adds quotes and escapes, so the text "hi" appears as string "hi" with the
      // quotes, and no backquotes.
      json::write_string(out, v.get_ref<const json::Value::string_t&>());
      return out;
    case json::Value::value_t::array:
      return "sequence";
    case json::Value::value_t::object:
      return "map";
    // Null, binary and discarded values all fall through to the "null" text after the switch.
    case json::Value::value_t::null:
    case json::Value::value_t::binary:
    case json::Value::value_t::discarded:
      break;
  }
  return "null";
}

std::string invalid_type(const json::Value& found, std::string_view expected) {
  std::string out = "invalid type: ";
  out += unexpected(found);
  out += ", expected ";
  out += expected;
  return out;
}

std::string invalid_length(std::size_t n, std::string_view expected) {
  std::string out = "invalid length ";
  json::write_uint(out, n);
  out += ", expected ";
  out += expected;
  return out;
}

std::string missing_field(std::string_view name) {
  std::string out = "missing field `";
  out += name;
  out.push_back('`');
  return out;
}

util::Result<std::string, std::string> take_string(json::Value& v) {
  if (!v.is_string()) return util::Err{invalid_type(v, "a string")};
  // The string is moved, so v keeps an emptied string afterwards; the value must not be read
  // again.
  return std::move(v.get_ref<json::Value::string_t&>());
}

util::Result<std::optional<std::string>, std::string> take_optional_string(json::Value& v) {
  // Null is a valid absence here, giving an empty optional rather than an error.
  if (v.is_null()) return std::optional<std::string>{};
  if (!v.is_string()) return util::Err{invalid_type(v, "a string")};
  return std::optional<std::string>{std::move(v.get_ref<json::Value::string_t&>())};
}

util::Result<bool, std::string> take_bool(const json::Value& v) {
  if (!v.is_boolean()) return util::Err{invalid_type(v, "a boolean")};
  return v.get_ref<const json::Value::boolean_t&>();
}

util::Result<std::uint32_t, std::string> take_u32(const json::Value& v) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
  if (v.is_number_unsigned()) {
    const auto n = v.get_ref<const json::Value::number_unsigned_t&>();
    // A number out of range falls through to the "invalid value" text: 4294967296 gives "invalid
    // value: integer `4294967296`, expected u32".
    if (n <= kMax) return static_cast<std::uint32_t>(n);
  } else if (v.is_number_integer()) {
    // Values built in code may hold small non-negative numbers in the signed kind.
    const auto n = v.get_ref<const json::Value::number_integer_t&>();
    if (n >= 0 && static_cast<std::uint64_t>(n) <= kMax) return static_cast<std::uint32_t>(n);
  } else {
    // Any non-integer, including a whole double such as 5.0, is a type error rather than a value
    // error.
    return util::Err{invalid_type(v, "u32")};
  }
  return util::Err{"invalid value: " + unexpected(v) + ", expected u32"};
}

}  // namespace models::detail
