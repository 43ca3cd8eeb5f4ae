#include "quarn_core/vexlo/stores.hpp"

#include "quarn_core/vexlo.hpp"

#include "quarn_storage/atomic/blocking.hpp"

namespace quarn_core::vexlo {

std::vector<std::uint64_t> VerbHandler::versions(std::string_view) const {
    return {1};
}

boost::asio::awaitable<MemoAnswer> SiblingRoutes::memo_claim(std::string ns, std::string verb,
                                                             std::string handoff_id,
                                                             std::string body_digest) {
    co_return memo_seen(ns, verb, handoff_id, body_digest);
}

void SiblingRoutes::memo_release(std::string_view, std::string_view, std::string_view) {}

std::optional<server::Response> SiblingRoutes::refuse_from_head(const server::Request&) const {
    return std::nullopt;
}

namespace stores {

std::expected<std::optional<std::string>, std::string>
SecretTokens::get(std::string_view name) const {
    return store_->get(name);
}

std::expected<void, std::string> SecretTokens::set(std::string_view name,
                                                   std::string_view value) const {
    return store_->set(name, value);
}

std::expected<void, std::string> SecretTokens::remove(std::string_view name) const {
    return store_->remove(name);
}

std::expected<void, std::error_code> StorageAtomic::write(const std::filesystem::path& path,
                                                          std::string_view bytes) const {
    quarn_storage::atomic::AtomicOptions options;
    options.mode = 0600;
    options.tmp_name = quarn_storage::atomic::TmpName::Fixed;
    options.remove_tmp_on_error = true;
    auto written = quarn_storage::atomic::blocking::write_atomic_blocking(path, bytes, options);
    if (!written) return std::unexpected(written.error());
    return {};
}

} // namespace stores
} // namespace quarn_core::vexlo
