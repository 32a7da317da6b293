/*
 * Turns a dynamic value into JSON text, appending to a caller's string. write_compact recurses
 * over arrays and objects and uses the escape helpers for scalars; objects come out in their
 * stored ascending name order. compact_size predicts the compact length by the same case split
 * without writing it, except that each double is formatted into a scratch string. The indented
 * writer handles only non-empty containers itself and hands every other value to write_compact.
 */
#include "json/write.hpp"

namespace json {

void write_compact(std::string& out, const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
    // Discarded and null both come out as the four bytes `null`, and compact_size counts them the
    // same way.
    case Value::value_t::discarded:
      out.append("null");
      return;
    case Value::value_t::boolean:
      out.append(v.get_ref<const Value::boolean_t&>() ? "true" : "false");
      return;
    case Value::value_t::number_unsigned:
      write_uint(out, v.get_ref<const Value::number_unsigned_t&>());
      return;
    case Value::value_t::number_integer:
      write_int(out, v.get_ref<const Value::number_integer_t&>());
      return;
    case Value::value_t::number_float:
      write_double(out, v.get_ref<const Value::number_float_t&>());
      return;
    case Value::value_t::string:
      write_string(out, v.get_ref<const Value::string_t&>());
      return;
    // Binary payloads have no JSON form and are written as null.
    case Value::value_t::binary:
      out.append("null");
      return;
    case Value::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v.get_ref<const Value::array_t&>()) {
        // A comma goes before every element but the first, so N elements get N-1 commas, which
        // compact_size relies on.
        if (!first) out.push_back(',');
        first = false;
        write_compact(out, e);
      }
      out.push_back(']');
      return;
    }
    case Value::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [k, e] : v.get_ref<const Value::object_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        write_string(out, k);
        out.push_back(':');
        write_compact(out, e);
      }
      out.push_back('}');
      return;
    }
  }
}

std::size_t compact_size(const Value& v) {
  switch (v.type()) {
    case Value::value_t::boolean:
      return v.get_ref<const Value::boolean_t&>() ? 4 : 5;
    case Value::value_t::number_unsigned:
      return uint_size(v.get_ref<const Value::number_unsigned_t&>());
    case Value::value_t::number_integer:
      return int_size(v.get_ref<const Value::number_integer_t&>());
    case Value::value_t::number_float: {
      std::string text;
      write_double(text, v.get_ref<const Value::number_float_t&>());
      return text.size();
    }
    case Value::value_t::string:
      return written_size(v.get_ref<const Value::string_t&>());
    case Value::value_t::array: {
      const auto& elements = v.get_ref<const Value::array_t&>();
      // For three elements: 1 + 3 = 4 bytes, the two brackets plus two commas; an empty array is
      // just `[]`.
      std::size_t n = elements.empty() ? 2 : 1 + elements.size();  // brackets and commas
      for (const auto& e : elements) n += compact_size(e);
      return n;
    }
    case Value::value_t::object: {
      const auto& members = v.get_ref<const Value::object_t&>();
      // For two members: 1 + 2*2 = 5 bytes, meaning two braces, one comma and two colons; each
      // name's quoted and escaped length comes from written_size.
      std::size_t n = members.empty() ? 2 : 1 + members.size() * 2;  // braces, commas and colons
      for (const auto& [k, e] : members) n += written_size(k) + compact_size(e);
      return n;
    }
    // Each of these writes `null`, four bytes, matching write_compact.
    default:  // null, discarded, binary
      return 4;
  }
}

std::string to_compact(const Value& v) {
  std::string out;
  write_compact(out, v);
  return out;
}

namespace {

void indent(std::string& out, int depth) {
  out.push_back('\n');
  out.append(static_cast<std::size_t>(depth) * 2, ' ');
}

void pretty(std::string& out, const Value& v, int depth) {
  // Empty arrays and objects fall through to write_compact, giving `[]` and `{}` rather than a
  // bracket pair split over two lines.
  if (v.is_array() && !v.empty()) {
    out.push_back('[');
    bool first = true;
    for (const auto& e : v) {
      if (!first) out.push_back(',');
      first = false;
      indent(out, depth + 1);
      pretty(out, e, depth + 1);
    }
    // The closing bracket goes back to the parent's depth on its own line.
    indent(out, depth);
    out.push_back(']');
    return;
  }
  if (v.is_object() && !v.empty()) {
    out.push_back('{');
    bool first = true;
    for (const auto& [k, e] : v.get_ref<const Value::object_t&>()) {
      if (!first) out.push_back(',');
      first = false;
      indent(out, depth + 1);
      write_string(out, k);
      out.append(": ");
      pretty(out, e, depth + 1);
    }
    indent(out, depth);
    out.push_back('}');
    return;
  }
  write_compact(out, v);
}

}  // namespace

void write_pretty(std::string& out, const Value& v) { pretty(out, v, 0); }

}  // namespace json
