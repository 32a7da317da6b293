#pragma once

#include <string>
#include <string_view>

namespace config {

// True when the text parses as an absolute URL under the WHATWG URL rules: a scheme
// is required; special schemes (http, https, ws, wss, ftp) need a valid host and port.
bool is_absolute_url(std::string_view text);

// What a log may show of a configured URL: the password of its userinfo replaced by
// "***" (the user part when there is no password), without tabs and line breaks.
std::string url_for_log(std::string_view text);

}  // namespace config
