#pragma once
// The persona dialogs: planning "personas:import" and "personas:export", the persona file rules
// (its one filter, the file stem of a persona's name, the extension of a save path), and the two
// finishes: reading a picked persona file into the store, and writing a persona where the user
// chose.
#include "quarn_core/wiring/gesture/context.hpp"
#include "quarn_core/wiring/gesture/planned.hpp"

#include "quarn_json/value.hpp"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quarn_core::wiring::gesture::personas {

inline constexpr std::string_view kExtension = "quarn-persona";
// Largest persona file an import reads; exported personas are a few kilobytes.
inline constexpr std::uintmax_t kMaxFileBytes = 1 << 20;

// [{"name":"Quarn persona","extensions":["quarn-persona"]}]
quarn_json::Array filters();

// A file stem for the persona's name by the one file-name rule (quarn_contract::names::file_stem):
// characters a file name cannot hold become "_", white space and full stops are trimmed from both
// ends, the stem keeps to the one cap; nothing left gives "persona"; a device name gets
// "-persona" after its part before the first dot.
std::string file_stem(std::string_view name);

// The save path with the persona extension: kept when its extension is already "quarn-persona"
// in any ASCII case, otherwise ".quarn-persona" is added to the file name.
std::filesystem::path with_extension(const std::filesystem::path& path);

// The persona rows of the channel table, both refused with the not-wired reply without a
// library: "personas:import" (a file chooser) and "personas:export" (a save dialog for the
// persona named by argument 0).
boost::asio::awaitable<Planned> plan_import(Ctx ctx, quarn_json::Array args);
boost::asio::awaitable<Planned> plan_export(Ctx ctx, quarn_json::Array args);

// Writes the persona's export text at the first picked path (with the persona extension):
// data true when written, false when nothing was picked.
boost::asio::awaitable<quarn_json::Value> finish_export(Ctx ctx, std::string persona_id,
                                                        std::vector<std::string> paths);

// Installs the one picked persona file as a new persona: data the installed document; null
// unless exactly one path was picked.
boost::asio::awaitable<quarn_json::Value> finish_import(Ctx ctx, std::vector<std::string> paths);

} // namespace quarn_core::wiring::gesture::personas
