#pragma once
// This program's side of the sibling-application protocol as the launch prepares it: the user's
// per-user roots, its own manifest checked by the protocol, and the Core host's sibling setup
// with the two native questions (consent to an incoming pairing, confirmation of an outgoing one).
#include "quarn_desktop_lib/vexlo_manifest.hpp"
#include "quarn_desktop_lib/vexlo_prompts.hpp"

#include <memory>

namespace quarn_desktop_lib::vexlo_sibling {

// Both questions go through `ask`.
std::shared_ptr<const vexlo_manifest::Protocol> protocol(std::shared_ptr<vexlo_prompts::Ask> ask);

} // namespace quarn_desktop_lib::vexlo_sibling
