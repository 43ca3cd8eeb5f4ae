#pragma once
// The cost meter's settings store: "cost-meter.json" in the data folder.
#include "quarn_contract/cost_meter.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace quarn_async {
class AsyncMutex;
}
namespace quarn_storage::document {
class File;
}

namespace quarn_storage::cost_meter {

inline constexpr std::string_view kFileName = "cost-meter.json";

// One per Core, shared by the cost channels.
class CostStore {
public:
    // Sweeps what a save that died left beside the file.
    explicit CostStore(std::filesystem::path path);
    ~CostStore();
    CostStore(const CostStore&) = delete;
    CostStore& operator=(const CostStore&) = delete;

    const std::filesystem::path& path() const noexcept { return path_; }

    // The stored settings; the defaults when the file is missing, unreadable, too large, not a
    // settings record or not valid. Never writes: a bad file stays as it is.
    quarn_contract::cost_meter::CostSettings load() const;
    // Validates, then replaces the file atomically: "invalid_settings: <message>" or
    // "write_failed: <why>", the file unchanged in both cases. A file that is not a valid
    // settings record is first set aside under a unique name; one that cannot be read (or is
    // larger than settings can be) is never written over.
    boost::asio::awaitable<std::expected<void, std::string>>
    save(const quarn_contract::cost_meter::CostSettings& settings);

private:
    std::filesystem::path path_;
    std::unique_ptr<document::File> file_;
    // Serialises writers; readers need none, since the file is only ever replaced by a rename.
    std::unique_ptr<quarn_async::AsyncMutex> lock_;
};

} // namespace quarn_storage::cost_meter
