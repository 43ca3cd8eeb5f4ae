#pragma once
// What the dialog planners and finishers share: reading one positional argument the way the
// renderer sent it, the library (or its refusal) from the context, and the pieces of a dialog
// spec.
#include "quarn_core/wiring/gesture/context.hpp"
#include "quarn_core/wiring/gesture/reply.hpp"
#include "quarn_core/wiring/gesture/reveal.hpp"

#include "quarn_adapters/store.hpp"
#include "quarn_json/value.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quarn_library::service {
class Library;
}
namespace quarn_core::host::seams {
class StemService;
}

namespace quarn_core::wiring::gesture::dialogs::detail {

using reveal::no_library;

// Argument i as sent, or null when the call had fewer.
const quarn_json::Value& arg(const quarn_json::Array& args, std::size_t i);

// The Core host's track library handle, or null when this Core has none.
const quarn_core::host::TrackLibrary* track_library(const Ctx& ctx);

// The library service, or the not-wired refusal.
std::expected<std::shared_ptr<quarn_library::service::Library>, quarn_json::Value>
library(const Ctx& ctx);

// The stems service; the not-wired refusal without a library, "stems are not initialized" while
// its slot is empty.
std::expected<std::shared_ptr<quarn_core::host::seams::StemService>, quarn_json::Value>
stems(const Ctx& ctx);

// The style adapter library at the adapters root of the context's storage, opened with the
// system clock; the storage's error as a failed reply when the data location cannot be resolved.
boost::asio::awaitable<std::expected<quarn_adapters::library::AdapterLibrary, quarn_json::Value>>
adapter_library(Ctx ctx);

// A stem channel's identifier argument: a JSON string cut to its first 128 UTF-16 code units;
// any other value gives the empty text.
std::string stem_text(const quarn_json::Value& value);

// {"name":name,"extensions":[...]}
quarn_json::Value filter(std::string_view name, std::initializer_list<std::string_view> extensions);

// Every picked path is absolute; the first that is not gives the bad-request refusal.
bool all_absolute(const std::vector<std::string>& paths);

} // namespace quarn_core::wiring::gesture::dialogs::detail
