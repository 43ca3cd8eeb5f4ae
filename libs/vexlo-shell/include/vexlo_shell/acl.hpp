#pragma once
// The permission check in front of every page-to-host command: a command runs only when a grant
// entry matches the calling window's label and the page's origin.
#include "vexlo_shell/context.hpp"

#include <string_view>

namespace vexlo_shell::acl {

// Glob over labels and URLs: "*" any run of characters, "?" one character.
bool glob_match(std::string_view pattern, std::string_view text);

struct Caller {
    std::string_view window_label;
    std::string_view webview_label;
    std::string_view page_url; // the calling page's address
};

bool allowed(const context::Context& ctx, std::string_view command, const Caller& caller);

} // namespace vexlo_shell::acl
