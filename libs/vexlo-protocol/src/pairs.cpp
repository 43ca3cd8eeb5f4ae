#include "vexlo_protocol/pairs.hpp"

#include "vexlo_protocol/token.hpp"

#include "quarn_contract/digest.hpp"
#include "quarn_json/writer.hpp"
#include "quarn_log/log.hpp"
#include "quarn_storage/document.hpp"

#include <chrono>

namespace vexlo_protocol::pair::pairs {

namespace {
constexpr std::string_view kTarget = "vexlo_protocol::pair::pairs";

namespace document = quarn_storage::document;

// One row per sibling pairing (an id, names, scopes and a token hash): room for many thousands.
constexpr std::size_t kMaxPairsFileBytes = 4 << 20;

document::Verdict<pair_row::PairsDoc> judge(std::string_view text) {
    auto doc = quarn_json::from_text<pair_row::PairsDoc>(text);
    if (!doc) return document::Unparsable{doc.error().display()};
    if (doc->schema == pair_row::kPairsSchema) return std::move(*doc);
    return document::Unparsable{"schema is not " + std::string(pair_row::kPairsSchema)};
}

document::Spec spec_of(std::filesystem::path path,
                       std::shared_ptr<const store::AtomicWrite> writer) {
    auto spec = document::Spec::of(std::move(path), kMaxPairsFileBytes, "vexlo pairs file",
                                   std::string(kTarget));
    // "vexlo-pairs/<n>" with n above this build's 1: a newer version's file.
    spec.version = document::Version{1, "schema", "vexlo-pairs/"};
    // A file that does not parse stays in place, with its grants, until the first grant takes
    // its place: only then is it set aside.
    spec.set_aside = document::SetAsideWhen::BeforeWrite;
    // The store logs what it makes of the file itself.
    spec.log = std::make_shared<quarn_log::NullSink>();
    // The store's own for the routes' life: opening it is its start.
    spec.sole_owner = true;
    spec.replace = [writer = std::move(writer)](const std::filesystem::path& target,
                                                std::string_view bytes) {
        return writer->write(target, bytes);
    };
    return spec;
}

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
    s.file_ = std::make_shared<document::File>(spec_of(s.path_, std::move(writer)));
    auto opened = s.file_->open<pair_row::PairsDoc>(judge);
    switch (opened.found.state) {
    case document::State::Read:
        s.doc_ = std::move(*opened.doc);
        break;
    case document::State::Damaged:
    case document::State::Newer:
        quarn_log::warn(kTarget, "vexlo pairs file unreadable; starting empty",
                        {{"file", quarn_json::Value(s.path_.native())}});
        break;
    default:
        break; // missing, or out of reach: empty, and never written over
    }
    return s;
}

std::expected<void, StoreError> PairStore::save(std::vector<PairRow> rows) {
    pair_row::PairsDoc doc{std::string(pair_row::kPairsSchema), std::move(rows)};
    std::string text = quarn_json::to_string_pretty(quarn_json::to_value(doc));
    text += '\n';
    // A file that did not parse is set aside first; one that cannot be read, or a newer one, is
    // never replaced by a grant.
    auto written = file_->write(text);
    if (!written) {
        const auto& e = written.error();
        if (e.kind == document::WriteError::Kind::Io) return std::unexpected(StoreError{e.error});
        if (e.found.error) return std::unexpected(StoreError{e.found.error});
        return std::unexpected(
            StoreError{std::make_error_code(e.kind == document::WriteError::Kind::TooLarge ||
                                                    e.found.state == document::State::TooLarge
                                                ? std::errc::file_too_large
                                                : std::errc::operation_not_permitted)});
    }
    if (const auto aside = file_->found().set_aside_as; !aside.empty()) {
        set_aside_ = path_.parent_path() / aside;
        quarn_log::warn(kTarget, "vexlo pairs file moved aside",
                        {{"file", quarn_json::Value(set_aside_->native())}});
    }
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
