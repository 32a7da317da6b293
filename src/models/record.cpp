/*
 * Holds the plain writers that records share: one member, a whole object in compact JSON, and the
 * expectation text used in array-length errors.
 */
#include "models/record.hpp"

namespace models::detail {

void write_member(std::string& out, char separator, std::string_view name, const json::Value& value) {
  out.push_back(separator);
  json::write_string(out, name);
  out.push_back(':');
  json::write_compact(out, value);
}

void write_object(std::string& out, const Members& members) {
  char separator = '{';
  for (const auto& [name, value] : members) {
    write_member(out, separator, name, value);
    separator = ',';
  }
  // With no members the separator never turned into a comma, so the opening brace is added here
  // and an empty object becomes "{}".
  if (separator == '{') out.push_back('{');
  out.push_back('}');
}

std::string length_expectation(std::string_view struct_name, std::size_t fields) {
  std::string out(struct_name);
  out += " with ";
  json::write_uint(out, fields);
  out += " elements";
  return out;
}

}  // namespace models::detail
