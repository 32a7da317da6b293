#pragma once

#include <string_view>

namespace config {

// True when the text parses as an absolute URL under the WHATWG URL rules: a scheme
// is required; special schemes (http, https, ws, wss, ftp) need a valid host and port.
bool is_absolute_url(std::string_view text);

}  // namespace config
