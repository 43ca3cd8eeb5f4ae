#include "quarn_library/external_analysis_library.hpp"

namespace quarn_library::external_analysis_library {

namespace {

// What a deletion calls: the store's removal, its error reduced to the code it logs.
class StoreCleanup final : public service::ExternalAnalysisCleanup {
public:
    explicit StoreCleanup(std::shared_ptr<const ExternalAnalysisStore> store)
        : store_(std::move(store)) {}
    boost::asio::awaitable<std::expected<void, std::string>> forget(std::string id) override {
        auto removing = store_->forget(std::move(id));
        auto removed = co_await std::move(removing);
        if (!removed) co_return std::unexpected(std::string(removed.error().code()));
        co_return std::expected<void, std::string>{};
    }

private:
    std::shared_ptr<const ExternalAnalysisStore> store_;
};

} // namespace

void with_external_analysis(service::Library& library,
                            std::shared_ptr<const ExternalAnalysisStore> store) {
    auto cleanup = std::make_shared<StoreCleanup>(store);
    library.with_external_analysis_store(std::move(store), std::move(cleanup));
}

Outcome<std::shared_ptr<const ExternalAnalysisStore>>
external_store(const service::Library& library) {
    if (const auto& store = library.external_analysis_store()) return store;
    return std::unexpected(ExternalAnalysisError::storage(
        error::IoError::of(std::errc::io_error, "external analysis store is not attached")));
}

Task<void> require_track(service::Library& library, std::string track_id) {
    auto opening = library.store();
    auto store = co_await std::move(opening);
    auto finding = store->get(std::move(track_id));
    auto found = co_await std::move(finding);
    if (!found)
        co_return std::unexpected(ExternalAnalysisError::storage(
            error::IoError::of(std::errc::io_error, found.error().display())));
    if (!*found)
        co_return std::unexpected(ExternalAnalysisError::gone(external_analysis_types::kTrackGone));
    co_return Outcome<void>{};
}

namespace {

// The track check, then the store.
boost::asio::awaitable<Outcome<std::shared_ptr<const ExternalAnalysisStore>>>
checked_store(service::Library& library, std::string track_id) {
    auto requiring = require_track(library, std::move(track_id));
    auto present = co_await std::move(requiring);
    if (!present) co_return std::unexpected(std::move(present.error()));
    co_return external_store(library);
}

} // namespace

Task<std::vector<ExternalAnalysisRecord>> list_external_analyses(service::Library& library,
                                                                 std::string track_id) {
    auto checking = checked_store(library, track_id);
    auto store = co_await std::move(checking);
    if (!store) co_return std::unexpected(std::move(store.error()));
    auto listing = (*store)->list_for_track(std::move(track_id));
    co_return co_await std::move(listing);
}

Task<StoredAnalysis> get_external_analysis(service::Library& library, std::string track_id,
                                           std::string record_id) {
    auto checking = checked_store(library, track_id);
    auto store = co_await std::move(checking);
    if (!store) co_return std::unexpected(std::move(store.error()));
    auto getting = (*store)->get(std::move(track_id), std::move(record_id));
    co_return co_await std::move(getting);
}

Task<AppliedBpmKey> apply_external_bpm_key(service::Library& library, std::string track_id,
                                           std::string record_id) {
    auto checking = checked_store(library, track_id);
    auto store = co_await std::move(checking);
    if (!store) co_return std::unexpected(std::move(store.error()));
    auto applying = (*store)->apply_bpm_key(std::move(track_id), std::move(record_id));
    co_return co_await std::move(applying);
}

Task<ExternalAnalysisRecord> store_external_analysis(service::Library& library,
                                                     std::string track_id, AnalysisResult result) {
    auto checking = checked_store(library, track_id);
    auto store = co_await std::move(checking);
    if (!store) co_return std::unexpected(std::move(store.error()));
    auto storing = (*store)->store(std::move(track_id), std::move(result));
    co_return co_await std::move(storing);
}

} // namespace quarn_library::external_analysis_library
