#pragma once
// The bytes of an installed "manifest.json": the manifest as the store writes it, with its
// members in the order the signed catalog gave them when that object is known.
#include "quarn_json/value.hpp"
#include "quarn_plugins/error.hpp"
#include "quarn_sdk/manifest.hpp"

#include <optional>
#include <string>

namespace quarn_plugins::manifest_order {

// `value` reordered after `template_value`: arrays of equal length pairwise; objects take the
// template's keys that the value also has first (in the template's order, each member ordered
// recursively), then the value's other members in their own order; anything else unchanged.
quarn_json::Value in_order(const quarn_json::Value& template_value, const quarn_json::Value& value);

// Without the catalog object: the manifest's own writer, pretty with two spaces. With it: the
// written manifest reordered after the object, printed as the renderer would with two spaces.
Result<std::string> manifest_json(const quarn_sdk::manifest::PluginManifest& manifest,
                                  const std::optional<quarn_json::Object>& catalog_object);

} // namespace quarn_plugins::manifest_order
