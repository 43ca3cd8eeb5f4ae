// Finishing the dialog imports of audio and style adapters (personas have their own module).
#include "dialog_finishes.hpp"
#include "dialog_support.hpp"

#include "quarn_core/host/core_host.hpp"
#include "quarn_core/wiring/gesture/import.hpp"

#include "quarn_contract/adapters.hpp"
#include "quarn_json/codec.hpp"

#include <utility>

namespace quarn_core::wiring::gesture::dialogs::finishes {

namespace {

// The renderer's details laid over the all-absent record key by key, read back as the record;
// a value that is not an object is ignored.
std::expected<quarn_contract::adapters::AdapterImportDetails, std::string>
import_details(const quarn_json::Value& given) {
    const auto* overlay = given.if_object();
    if (overlay == nullptr) return quarn_contract::adapters::AdapterImportDetails{};
    auto merged = quarn_json::to_value(quarn_contract::adapters::AdapterImportDetails{});
    auto& object = merged.as_object();
    // The writer gives the display name as text; absent here means null, like the other five.
    object["displayName"] = nullptr;
    for (const auto& member : *overlay)
        object[member.key()] = member.value();
    auto read = quarn_json::from_value<quarn_contract::adapters::AdapterImportDetails>(merged);
    if (!read) return std::unexpected(read.error().display());
    return std::move(*read);
}

} // namespace

boost::asio::awaitable<quarn_json::Value> audio_import(Ctx ctx, AudioImport work, Paths paths) {
    if (paths.size() != 1) co_return ok(nullptr);
    const auto* handle = detail::track_library(ctx);
    auto import = imports::import_one(handle ? handle->library : nullptr,
                                      std::filesystem::path(paths.front()), work.planned_at_ms);
    co_return co_await std::move(import);
}

boost::asio::awaitable<quarn_json::Value> adapter_import(Ctx ctx, AdapterImport work, Paths paths) {
    if (paths.size() != 1) co_return ok(nullptr);
    auto details = import_details(work.details);
    if (!details) co_return failed(details.error());
    auto open_op = detail::adapter_library(ctx);
    auto opened = co_await std::move(open_op);
    if (!opened) co_return std::move(opened.error());
    // Picking the file in the native dialog is the user's acknowledgement of the disclosure.
    quarn_contract::adapters::AdapterImportDisclosure disclosure;
    disclosure.details = std::move(*details);
    disclosure.acknowledged_at =
        static_cast<std::int64_t>(quarn_adapters::library::AdapterLibrary::system_clock());
    auto import_op = opened->import(std::filesystem::path(paths.front()), std::move(disclosure));
    auto imported = co_await std::move(import_op);
    if (!imported) co_return failed_from(imported.error());
    co_return ok(quarn_json::to_value(*imported));
}

} // namespace quarn_core::wiring::gesture::dialogs::finishes
