#include "dialog_support.hpp"

#include "quarn_adapters/store.hpp"
#include "quarn_core/host/core_host.hpp"
#include "quarn_core/wiring/gesture/reveal.hpp"

#include "quarn_async/blocking.hpp"
#include "quarn_contract/jsstr/strings.hpp"

namespace quarn_core::wiring::gesture::dialogs::detail {

const quarn_json::Value& arg(const quarn_json::Array& args, std::size_t i) {
    static const quarn_json::Value null = nullptr;
    return i < args.size() ? args[i] : null;
}

const quarn_core::host::TrackLibrary* track_library(const Ctx& ctx) {
    auto handle = reveal::library(ctx);
    return handle ? handle->get() : nullptr;
}

std::expected<std::shared_ptr<quarn_library::service::Library>, quarn_json::Value>
library(const Ctx& ctx) {
    auto handle = reveal::library(ctx);
    if (!handle) return std::unexpected(std::move(handle.error()));
    return (*handle)->library;
}

std::expected<std::shared_ptr<quarn_core::host::seams::StemService>, quarn_json::Value>
stems(const Ctx& ctx) {
    return reveal::stems(ctx);
}

boost::asio::awaitable<std::expected<quarn_adapters::library::AdapterLibrary, quarn_json::Value>>
adapter_library(Ctx ctx) {
    auto storage = ctx.storage;
    auto heavy_op = quarn_async::run_blocking([storage] { return storage.heavy_data_root(); });
    auto heavy = co_await std::move(heavy_op);
    if (!heavy) co_return std::unexpected(failed_from(heavy.error()));
    co_return quarn_adapters::library::AdapterLibrary::with_system_clock(
        quarn_adapters::library::adapters_root(*heavy));
}

std::string stem_text(const quarn_json::Value& value) {
    if (!value.is_string()) return {};
    const auto& text = value.get_string();
    return std::string(
        quarn_contract::jsstr::utf16_prefix(std::string_view(text.data(), text.size()), 128));
}

quarn_json::Value filter(std::string_view name,
                         std::initializer_list<std::string_view> extensions) {
    quarn_json::Array list;
    for (auto extension : extensions)
        list.emplace_back(quarn_json::String(extension));
    quarn_json::Object o;
    o.emplace("name", quarn_json::String(name));
    o.emplace("extensions", std::move(list));
    return quarn_json::Value(std::move(o));
}

bool all_absolute(const std::vector<std::string>& paths) {
    for (const auto& path : paths)
        if (!std::filesystem::path(path).is_absolute()) return false;
    return true;
}

} // namespace quarn_core::wiring::gesture::dialogs::detail
