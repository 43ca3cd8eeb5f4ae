#include "quarn_storage/cost_meter.hpp"

#include "quarn_storage/atomic/sweep_once.hpp"
#include "quarn_storage/document.hpp"

#include "quarn_async/blocking.hpp"
#include "quarn_async/mutex.hpp"
#include "quarn_json/writer.hpp"

namespace quarn_storage::cost_meter {

namespace {

using quarn_contract::cost_meter::CostSettings;

// The settings are a few kilobytes even with a full price table; anything far larger is not a
// settings file and is never held in memory whole.
constexpr std::size_t kMaxFileBytes = 1024 * 1024;

document::Verdict<CostSettings> parse(std::string_view text) {
    auto settings = quarn_json::from_text<CostSettings>(text);
    if (!settings) return document::Unparsable{settings.error().display()};
    if (auto valid = quarn_contract::cost_meter::validate(*settings); !valid)
        return document::Unparsable{valid.error().display()};
    return std::move(*settings);
}

document::Spec spec_of(std::filesystem::path path) {
    auto spec = document::Spec::of(std::move(path), kMaxFileBytes, std::string(kFileName),
                                   "quarn_storage::cost_meter");
    // A load never moves the file: a bad one goes aside when a save takes its place.
    spec.set_aside = document::SetAsideWhen::BeforeWrite;
    // The folder is the data folder, made by the Core's start: none is made here.
    spec.create_folders = false;
    return spec;
}

} // namespace

CostStore::CostStore(std::filesystem::path path)
    : path_(std::move(path)), file_(std::make_unique<document::File>(spec_of(path_))),
      lock_(std::make_unique<quarn_async::AsyncMutex>()) {
    atomic::sweep_temporaries_once(path_);
}

CostStore::~CostStore() = default;

CostSettings CostStore::load() const {
    auto opened = file_->open<CostSettings>(parse);
    if (!opened.doc) return quarn_contract::cost_meter::default_settings();
    return std::move(*opened.doc);
}

boost::asio::awaitable<std::expected<void, std::string>>
CostStore::save(const CostSettings& settings) {
    if (auto valid = quarn_contract::cost_meter::validate(settings); !valid)
        co_return std::unexpected("invalid_settings: " + valid.error().display());
    quarn_json::Value value = quarn_json::to_value(settings);
    auto locking = lock_->lock();
    auto guard = co_await std::move(locking);
    // Synced with its folder: settings answered as saved are on the device. What is there is
    // read first, so that a file that cannot be read is never written over and a damaged one
    // is set aside.
    auto work = [this, &value]() -> document::WriteResult {
        (void)file_->open<CostSettings>(parse);
        return file_->write(value, {.indent = 2});
    };
    auto written = co_await quarn_async::run_blocking(std::move(work));
    if (!written) {
        const document::WriteError& e = written.error();
        co_return std::unexpected("write_failed: " + (e.kind == document::WriteError::Kind::Io
                                                          ? e.error.message()
                                                          : e.display()));
    }
    co_return std::expected<void, std::string>{};
}

} // namespace quarn_storage::cost_meter
