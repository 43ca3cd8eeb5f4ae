#pragma once
// One channel call to a Core, over its own route as the page makes it. Beast's HTTP client is
// compiled in channel_call.cpp alone, not in every test unit that starts a real Core.
#include <string>

namespace quarn_desktop_test {

// The call of `channel` with `args` (a JSON array's text) to the Core at `url` with `token`; the
// reply envelope as its text.
std::string call_channel(const std::string& url, const std::string& token,
                         const std::string& channel, const std::string& args);

} // namespace quarn_desktop_test
