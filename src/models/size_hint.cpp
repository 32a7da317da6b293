/*
 * Estimates compact JSON length by walking a value recursively and adding fixed costs for quotes,
 * commas and colons. Escapes are not counted.
 */
#include "models/size_hint.hpp"

namespace models::detail {

std::size_t compact_size_hint(const json::Value& v) noexcept {
  switch (v.type()) {
    case json::Value::value_t::string:
      return v.get_ref<const json::Value::string_t&>().size() + 2;
    case json::Value::value_t::array: {
      std::size_t n = 2;
      // Each element adds one byte for a comma, so the estimate overshoots by one.
      for (const auto& e : v.get_ref<const json::Value::array_t&>()) n += compact_size_hint(e) + 1;
      return n;
    }
    case json::Value::value_t::object:
      return compact_size_hint(v.get_ref<const json::Value::object_t&>());
    case json::Value::value_t::number_unsigned:
    case json::Value::value_t::number_integer:
    case json::Value::value_t::number_float:
      // Twenty bytes fit any 64-bit integer, sign included.
      return 20;
    default:
      // Booleans and null count as five bytes, the length of false.
      return 5;
  }
}

std::size_t compact_size_hint(const json::Value::object_t& members) noexcept {
  std::size_t n = 2;
  // Four bytes cover the key's two quotes, its colon and a comma.
  for (const auto& [k, e] : members) n += k.size() + 4 + compact_size_hint(e);
  return n;
}

}  // namespace models::detail
