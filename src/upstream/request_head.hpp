#pragma once
// The head of a request on the direct road, laid out as the curl road writes it:
// the request line, Host (the caller's value when it gives one), "Accept: */*"
// unless the caller gives an accept header, the caller's other headers in their
// order ("name:" for an empty value), then Content-Length when there is one.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "upstream/message.hpp"

namespace upstream::detail {

// The Content-Length a request announces: whenever it has a body, and an empty one
// for the methods that normally carry one.
std::optional<std::size_t> content_length_for(std::string_view method, std::size_t body_size);

// Appends the head, blank line included, to `out`.
void write_request_head(std::string& out, std::string_view method, std::string_view target,
                        std::string_view authority, const std::vector<Header>& headers,
                        std::optional<std::size_t> content_length);

}  // namespace upstream::detail
