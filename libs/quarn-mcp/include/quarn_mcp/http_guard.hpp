#pragma once
// The HTTP transport's request guards: the Origin a browser page sends, the bearer token, and a
// comparison whose time depends only on the length.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarn_mcp::http_guard {

// Names lower-cased, in arrival order.
using Headers = std::vector<std::pair<std::string, std::string>>;

const std::string* first_header(const Headers& headers, std::string_view name);
bool visible_ascii(std::string_view text);
bool origin_allowed(std::string_view origin);
// The token after "Bearer ", or the empty text when none is presented.
std::string presented_token(const Headers& headers);
bool constant_time_eq(std::string_view a, std::string_view b);

} // namespace quarn_mcp::http_guard
