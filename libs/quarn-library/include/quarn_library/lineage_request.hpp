#pragma once
// Which parts of a stored derive request may reach the renderer: no identifiers, paths, hosts,
// tokens, secrets, users or path-like texts.
#include "quarn_library/json.hpp"

#include <optional>
#include <string_view>

namespace quarn_library::lineage_request {

// True when a member of this key never reaches the renderer.
bool hidden_key(std::string_view key);

// The value without hidden members and path-like texts (arrays close their gaps); nothing when
// the value itself is a path-like text.
std::optional<json::Json> strip(const json::Json& value);

// The stripped request when it is an object with at least one member, in the general writer's
// number terms; nothing otherwise.
std::optional<json::Json> renderer_request(const json::Json& request);

} // namespace quarn_library::lineage_request
