#pragma once
// Granted pairings ("pairs.json", schema "vexlo-pairs/1"): one row per grant holding the SHA-256
// of its bearer token, never the token. A file that cannot be read as a pairs document is moved
// aside under a unique name before anything is written in its place.
#include "quarn_json/codec.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace vexlo_protocol::pair::pair_row {

inline constexpr std::string_view kPairsSchema = "vexlo-pairs/1";

struct PairRow {
    std::string pair_id;
    std::string caller_id;
    std::string caller_name;
    std::string token_sha256;
    std::vector<std::string> scopes;
    std::uint64_t created_at = 0;
    bool revoked = false;
    bool operator==(const PairRow&) const = default;
    static constexpr std::string_view json_name = "PairRow";
    template <class = void> static constexpr auto json_fields() {
        using quarn_json::field;
        return quarn_json::Fields{field("pairId", &PairRow::pair_id),
                                  field("callerId", &PairRow::caller_id),
                                  field("callerName", &PairRow::caller_name),
                                  field("tokenSha256", &PairRow::token_sha256),
                                  field("scopes", &PairRow::scopes),
                                  field("createdAt", &PairRow::created_at),
                                  field("revoked", &PairRow::revoked).defaulted()};
    }
};

struct PairsDoc {
    std::string schema;
    std::vector<PairRow> pairs;
    static constexpr std::string_view json_name = "PairsDoc";
    template <class = void> static constexpr auto json_fields() {
        using quarn_json::field;
        return quarn_json::Fields{field("schema", &PairsDoc::schema),
                                  field("pairs", &PairsDoc::pairs)};
    }
};

} // namespace vexlo_protocol::pair::pair_row

namespace vexlo_protocol::pair::store {

// Replaces a whole file or leaves the old one; the host supplies it.
class AtomicWrite {
public:
    virtual ~AtomicWrite() = default;
    virtual std::expected<void, std::error_code> write(const std::filesystem::path& path,
                                                       std::string_view bytes) const = 0;
};

// Where this program keeps its tokens for its siblings (the system secret store in the Core).
class TokenStore {
public:
    virtual ~TokenStore() = default;
    virtual std::expected<std::optional<std::string>, std::string> get(std::string_view name) = 0;
    virtual std::expected<void, std::string> set(std::string_view name, std::string_view value) = 0;
    virtual std::expected<void, std::string> remove(std::string_view name) = 0;
};

} // namespace vexlo_protocol::pair::store

namespace quarn_storage::document {
class File;
}

namespace vexlo_protocol::pair::pairs {

using pair_row::PairRow;

struct PairLookup {
    enum class Kind : std::uint8_t { Active, Revoked, NotFound };
    Kind kind = Kind::NotFound;
    std::optional<PairRow> row;
};

struct StoreError {
    std::error_code error;
    std::string text() const { return error.message(); }
};

// No lock of its own: its owner holds it behind one.
class PairStore {
public:
    // Never fails: a missing file is an empty store. The file is kept by the profile's one
    // document protocol (quarn_storage::document): one that does not parse is an empty store
    // whose file is set aside under a unique time-stamped name before the first write; one that
    // cannot be read (larger than the cap included) or that a newer version wrote is an empty
    // store that never writes over it.
    static PairStore open(const std::filesystem::path& folder,
                          std::shared_ptr<const store::AtomicWrite> writer);

    std::expected<std::pair<PairRow, std::string>, StoreError>
    mint(std::string_view caller_id, std::string_view caller_name, std::vector<std::string> scopes);
    PairLookup lookup(std::string_view token) const;
    std::expected<bool, StoreError> revoke(std::string_view pair_id);
    std::expected<void, StoreError> save(std::vector<PairRow> rows);

    const std::vector<PairRow>& rows() const noexcept { return doc_.pairs; }
    const std::filesystem::path& path() const noexcept { return path_; }
    // Where an unreadable file was moved, when it was.
    const std::optional<std::filesystem::path>& set_aside() const noexcept { return set_aside_; }

private:
    std::filesystem::path path_;
    pair_row::PairsDoc doc_;
    // Writes through the host's writer; shared by the copies of the store.
    std::shared_ptr<quarn_storage::document::File> file_;
    std::optional<std::filesystem::path> set_aside_;
};

} // namespace vexlo_protocol::pair::pairs
