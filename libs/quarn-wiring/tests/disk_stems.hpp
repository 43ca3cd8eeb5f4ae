#pragma once
// The stems service of the dialog gestures' tests and the user folders' kill probe: the stem sets
// a track has on disk, listed as the stems service lists them.
#include "quarn_core/host/seams.hpp"

#include "quarn_library/service.hpp"
#include "quarn_library/store.hpp"
#include "quarn_stems/promote.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace quarn_wiring_test::dialogs {

namespace seams = quarn_core::host::seams;

// The stem sets a track has on disk, as the stems service lists them. It sits in the host's
// stems slot, which the library's handles share, so it holds the library weakly.
class DiskStems final : public seams::StemService {
public:
    explicit DiskStems(const std::shared_ptr<quarn_library::service::Library>& library)
        : library_(library) {}
    void clear_providers() override {}
    void mark_changing(std::string_view) override {}
    void unmark(std::string_view) override {}
    bool job_running_on(std::string_view) const override { return false; }
    boost::asio::awaitable<void> cancel_track_stem_work(std::string) override { co_return; }
    boost::asio::awaitable<std::expected<quarn_contract::stems::TrackStemsView, std::string>>
    track_stems(std::string track_id) override {
        {
            std::lock_guard lock(mutex_);
            asked.push_back(track_id);
        }
        quarn_contract::stems::TrackStemsView view;
        auto library = library_.lock();
        if (!library) co_return view;
        auto known = library->known(track_id);
        auto record = co_await std::move(known);
        if (!record) co_return view;
        auto check = library->authorized_storage(std::move(*record));
        auto storage = co_await std::move(check);
        if (!storage) co_return view;
        for (const auto& set :
             quarn_stems::promote::read_stem_sets(storage->storage.folder(), track_id)) {
            quarn_contract::stems::StemSetView v;
            v.id = set.id;
            v.created_at = set.created_at;
            view.sets.push_back(std::move(v));
        }
        co_return view;
    }
    // Not reached by the dialog gestures.
    boost::asio::awaitable<std::expected<std::filesystem::path, std::string>>
    resolve_file(std::string, std::string, std::string) override {
        co_return std::unexpected(std::string("unknown stem"));
    }
    std::vector<std::string> asked;

private:
    std::weak_ptr<quarn_library::service::Library> library_;
    std::mutex mutex_;
};

} // namespace quarn_wiring_test::dialogs
