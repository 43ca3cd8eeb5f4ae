#include "quarn_storage/cost_meter.hpp"

#include "quarn_storage/atomic.hpp"
#include "quarn_storage/atomic/sweep_once.hpp"
#include "quarn_storage/read_file.hpp"

#include "quarn_async/mutex.hpp"
#include "quarn_json/writer.hpp"

namespace quarn_storage::cost_meter {

namespace {

using quarn_contract::cost_meter::CostSettings;

// The settings are a few kilobytes even with a full price table; anything far larger is not a
// settings file and is never held in memory whole.
constexpr std::size_t kMaxFileBytes = 1024 * 1024;

} // namespace

CostStore::CostStore(std::filesystem::path path)
    : path_(std::move(path)), lock_(std::make_unique<quarn_async::AsyncMutex>()) {
    atomic::sweep_temporaries_once(path_);
}

CostStore::~CostStore() = default;

CostSettings CostStore::load() const {
    auto bytes = read_document(path_, kMaxFileBytes);
    if (!bytes) return quarn_contract::cost_meter::default_settings();
    auto settings = quarn_json::from_text<CostSettings>(*bytes);
    if (!settings || !quarn_contract::cost_meter::validate(*settings))
        return quarn_contract::cost_meter::default_settings();
    return std::move(*settings);
}

boost::asio::awaitable<std::expected<void, std::string>>
CostStore::save(const CostSettings& settings) {
    if (auto valid = quarn_contract::cost_meter::validate(settings); !valid)
        co_return std::unexpected("invalid_settings: " + valid.error().display());
    std::string text = quarn_json::to_string_pretty(quarn_json::to_value(settings));
    auto locking = lock_->lock();
    auto guard = co_await std::move(locking);
    // Synced with its folder: settings answered as saved are on the device.
    auto options = atomic::AtomicOptions::from(atomic::TmpName::Unique);
    auto writing = atomic::write_atomic(path_, std::move(text), options);
    auto written = co_await std::move(writing);
    if (!written) co_return std::unexpected("write_failed: " + written.error().message());
    co_return std::expected<void, std::string>{};
}

} // namespace quarn_storage::cost_meter
