#include "vexlo_protocol/pairs.hpp"

#include "vexlo_protocol/token.hpp"

#include "quarn_contract/digest.hpp"
#include "quarn_json/writer.hpp"
#include "quarn_log/log.hpp"
#include "quarn_storage/atomic.hpp"
#include "quarn_storage/read_file.hpp"

#include <chrono>
#include <cstdio>

namespace vexlo_protocol::pair::pairs {

namespace {
constexpr std::string_view kTarget = "vexlo_protocol::pair::pairs";

// One row per sibling pairing (an id, names, scopes and a token hash): room for many thousands.
constexpr std::size_t kMaxPairsFileBytes = 4 << 20;

std::uint64_t now_seconds() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}
} // namespace

PairStore PairStore::open(const std::filesystem::path& folder,
                          std::shared_ptr<const store::AtomicWrite> writer) {
    PairStore s;
    s.path_ = folder / "vexlo" / "pairs.json";
    s.writer_ = std::move(writer);
    // A write that died left its temporary beside the file.
    quarn_storage::atomic::sweep_temporaries(s.path_);
    auto text = quarn_storage::read_document(s.path_, kMaxPairsFileBytes);
    // Larger than any pairs file of ours: unreadable, and moved aside as such.
    const bool too_large = !text && text.error() == std::errc::file_too_large;
    if (!text && !too_large) return s;
    if (!too_large) {
        auto doc = quarn_json::from_text<pair_row::PairsDoc>(*text);
        if (doc && doc->schema == pair_row::kPairsSchema) {
            s.doc_ = std::move(*doc);
            return s;
        }
    }
    quarn_log::warn(kTarget, "vexlo pairs file unreadable; starting empty",
                    {{"file", quarn_json::Value(s.path_.native())}});
    s.unreadable_pending_ = true;
    (void)s.move_aside();
    return s;
}

std::expected<void, StoreError> PairStore::move_aside() {
    if (!unreadable_pending_) return {};
    const std::string unique =
        std::to_string(now_seconds()) + "-" + store::generate_token().substr(0, 8);
    const auto aside = path_.parent_path() / ("pairs.json.unreadable-" + unique);
    if (std::rename(path_.c_str(), aside.c_str()) != 0) {
        const std::error_code ec(errno, std::generic_category());
        if (ec != std::errc::no_such_file_or_directory) {
            quarn_log::warn(kTarget, "vexlo pairs file not moved aside",
                            {{"file", quarn_json::Value(path_.native())},
                             {"error", quarn_json::Value(ec.message())}});
            return std::unexpected(StoreError{ec});
        }
    } else {
        set_aside_ = aside;
        quarn_log::warn(kTarget, "vexlo pairs file moved aside",
                        {{"file", quarn_json::Value(aside.native())}});
    }
    unreadable_pending_ = false;
    return {};
}

std::expected<void, StoreError> PairStore::save(std::vector<PairRow> rows) {
    pair_row::PairsDoc doc{std::string(pair_row::kPairsSchema), std::move(rows)};
    std::string text = quarn_json::to_string_pretty(quarn_json::to_value(doc));
    text += '\n';
    std::error_code ec;
    std::filesystem::create_directories(path_.parent_path(), ec);
    if (ec) return std::unexpected(StoreError{ec});
    // An unreadable file is never replaced by a grant: it must be out of the way first.
    if (auto moved = move_aside(); !moved) return moved;
    if (auto written = writer_->write(path_, text); !written)
        return std::unexpected(StoreError{written.error()});
    doc_ = std::move(doc);
    return {};
}

std::expected<std::pair<PairRow, std::string>, StoreError>
PairStore::mint(std::string_view caller_id, std::string_view caller_name,
                std::vector<std::string> scopes) {
    std::string token = store::generate_token();
    PairRow row;
    row.pair_id = store::generate_token().substr(0, 32);
    row.caller_id = std::string(caller_id);
    row.caller_name = std::string(caller_name);
    row.token_sha256 = quarn_contract::digest::sha256_hex(token);
    row.scopes = std::move(scopes);
    row.created_at = now_seconds();
    std::vector<PairRow> rows = doc_.pairs;
    for (auto& r : rows)
        if (r.caller_id == caller_id) r.revoked = true;
    rows.push_back(row);
    if (auto saved = save(std::move(rows)); !saved) return std::unexpected(saved.error());
    return std::pair{std::move(row), std::move(token)};
}

PairLookup PairStore::lookup(std::string_view token) const {
    const std::string digest = quarn_contract::digest::sha256_hex(token);
    for (const auto& row : doc_.pairs) {
        if (row.token_sha256.size() != digest.size()) continue;
        unsigned char diff = 0;
        for (std::size_t i = 0; i < digest.size(); ++i)
            diff |= static_cast<unsigned char>(row.token_sha256[i] ^ digest[i]);
        if (diff != 0) continue;
        return {row.revoked ? PairLookup::Kind::Revoked : PairLookup::Kind::Active, row};
    }
    return {};
}

std::expected<bool, StoreError> PairStore::revoke(std::string_view pair_id) {
    bool any = false;
    for (const auto& r : doc_.pairs)
        if (r.pair_id == pair_id && !r.revoked) any = true;
    if (!any) return false;
    std::vector<PairRow> rows = doc_.pairs;
    for (auto& r : rows)
        if (r.pair_id == pair_id) r.revoked = true;
    if (auto saved = save(std::move(rows)); !saved) return std::unexpected(saved.error());
    return true;
}

} // namespace vexlo_protocol::pair::pairs
