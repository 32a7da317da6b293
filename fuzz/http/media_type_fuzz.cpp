// The content type of a JSON request, against the grammar written as one regular
// expression: a value is taken exactly when it is a well-formed media type (visible
// ASCII, parameters of token or quoted-string values) of type "application" and
// subtype "json" or "*+json", letter case aside.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <re2/re2.h>

#include "http/json_body.hpp"

namespace {

void require(bool ok) {
  if (!ok) __builtin_trap();
}

const RE2& grammar() {
  static const RE2 re = [] {
    const std::string token = "[!#$%&'*+.^_`|~0-9A-Za-z-]+";
    const std::string quoted = R"("(?:[\t !#-\[\]-~]|\\[\t -~])*")";
    const std::string parameter = token + "=(?:" + token + "|" + quoted + ")";
    RE2::Options o;
    o.set_encoding(RE2::Options::EncodingLatin1);
    o.set_case_sensitive(false);
    // "+json" alone, with an empty name before the suffix, is taken too.
    return RE2("[ \\t]*application/(?:json|(?:" + token + ")?\\+json)(?:[ \\t]*;[ \\t]*(?:" + parameter + ")?)*[ \\t]*", o);
  }();
  return re;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view value(reinterpret_cast<const char*>(data), size);
  const bool taken = !http::check_json_content_type(value).has_value();
  require(taken == RE2::FullMatch(re2::StringPiece(value.data(), value.size()), grammar()));
  return 0;
}
