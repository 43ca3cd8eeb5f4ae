// The work of the style adapter import once the user picked the file or folder.
#include "quarn_jobs/gesture/dialog_finishes.hpp"

#include "quarn_jobs/gesture/reply_objects.hpp"

#include "quarn_json/codec.hpp"

#include <utility>

namespace quarn_jobs::gesture::dialogs::finishes {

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

boost::asio::awaitable<quarn_json::Value>
adapter_import(quarn_adapters::library::AdapterLibrary library,
               quarn_contract::adapters::AdapterImportDetails details, std::filesystem::path path) {
    // Picking the file in the native dialog is the user's acknowledgement of the disclosure.
    quarn_contract::adapters::AdapterImportDisclosure disclosure;
    disclosure.details = std::move(details);
    disclosure.acknowledged_at =
        static_cast<std::int64_t>(quarn_adapters::library::AdapterLibrary::system_clock());
    auto import_op = library.import(std::move(path), std::move(disclosure));
    auto imported = co_await std::move(import_op);
    if (!imported) co_return failed_from(imported.error());
    co_return ok(quarn_json::to_value(*imported));
}

} // namespace quarn_jobs::gesture::dialogs::finishes
