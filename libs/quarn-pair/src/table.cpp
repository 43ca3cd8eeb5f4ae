// The devices document is read by hand rather than through the record codec: its version is
// checked before its shape, and a platform or reason may come as a name or as {"name": null}.
#include "quarn_pair/table.hpp"

#include "quarn_json/reader.hpp"
#include "quarn_json/utf8.hpp"
#include "quarn_json/writer.hpp"
#include "quarn_storage/atomic/blocking.hpp"
#include "quarn_storage/document.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>

namespace quarn_pair::table {

namespace {

constexpr std::array<std::string_view, 5> kReasons{"user", "idle", "reuse", "forget", "cert"};
constexpr std::array<std::string_view, 2> kPlatforms{"android", "ios"};

struct Malformed {};

template <std::size_t N>
std::optional<std::size_t> tag_of(const quarn_json::Value& v,
                                  const std::array<std::string_view, N>& names) {
    std::string_view name;
    if (v.is_string()) {
        name = v.get_string();
    } else if (v.is_object() && v.get_object().size() == 1 &&
               v.get_object().begin()->value().is_null()) {
        name = v.get_object().begin()->key();
    } else {
        return std::nullopt;
    }
    for (std::size_t i = 0; i < N; ++i)
        if (names[i] == name) return i;
    return std::nullopt;
}

const quarn_json::Value* member(const quarn_json::Object& o, std::string_view key) {
    return o.if_contains(key);
}

std::optional<std::string> required_string(const quarn_json::Object& o, std::string_view key) {
    const auto* v = member(o, key);
    if (!v || !v->is_string()) return std::nullopt;
    return std::string(v->get_string());
}

// Absent or null: an empty optional; another type: malformed.
std::optional<std::optional<std::string>> optional_string(const quarn_json::Object& o,
                                                          std::string_view key) {
    const auto* v = member(o, key);
    if (!v || v->is_null()) return std::optional<std::string>{};
    if (!v->is_string()) return std::nullopt;
    return std::optional<std::string>(std::string(v->get_string()));
}

constexpr std::array<std::string_view, 13> kRowKeys{
    "deviceId",   "name",      "platform",    "appVersion",      "createdAt",
    "lastSeenAt", "lastAddr",  "refreshHash", "prevRefreshHash", "prevRotatedAt",
    "scopes",     "revokedAt", "revokeReason"};
constexpr std::array<std::string_view, 4> kDocKeys{"version", "coreId", "coreName", "devices"};

template <std::size_t N>
quarn_json::Object unknown_keys(const quarn_json::Object& o,
                                const std::array<std::string_view, N>& known) {
    quarn_json::Object extra;
    for (const auto& kv : o) {
        bool is_known = false;
        for (auto k : known)
            is_known = is_known || kv.key() == k;
        if (!is_known) extra.emplace(kv.key(), kv.value());
    }
    return extra;
}

std::optional<DeviceRow> read_row(const quarn_json::Value& v) {
    if (!v.is_object()) return std::nullopt;
    const auto& o = v.get_object();
    DeviceRow row;
    auto id = required_string(o, "deviceId");
    auto name = required_string(o, "name");
    auto app = required_string(o, "appVersion");
    auto created = required_string(o, "createdAt");
    auto seen = required_string(o, "lastSeenAt");
    auto addr = required_string(o, "lastAddr");
    auto hash = required_string(o, "refreshHash");
    if (!id || !name || !app || !created || !seen || !addr || !hash) return std::nullopt;
    const auto* platform = member(o, "platform");
    if (!platform) return std::nullopt;
    const auto p = tag_of(*platform, kPlatforms);
    if (!p) return std::nullopt;
    auto prev = optional_string(o, "prevRefreshHash");
    auto rotated = optional_string(o, "prevRotatedAt");
    auto revoked = optional_string(o, "revokedAt");
    if (!prev || !rotated || !revoked) return std::nullopt;
    const auto* scopes = member(o, "scopes");
    if (!scopes || !scopes->is_array()) return std::nullopt;
    for (const auto& s : scopes->get_array()) {
        if (!s.is_string()) return std::nullopt;
        row.scopes.emplace_back(s.get_string());
    }
    if (const auto* reason = member(o, "revokeReason"); reason && !reason->is_null()) {
        const auto r = tag_of(*reason, kReasons);
        if (!r) return std::nullopt;
        row.revoke_reason = static_cast<RevokeReason>(*r);
    }
    row.device_id = std::move(*id);
    row.name = std::move(*name);
    row.platform = static_cast<Platform>(*p);
    row.app_version = std::move(*app);
    row.created_at = std::move(*created);
    row.last_seen_at = std::move(*seen);
    row.last_addr = std::move(*addr);
    row.refresh_hash = std::move(*hash);
    row.prev_refresh_hash = std::move(*prev);
    row.prev_rotated_at = std::move(*rotated);
    row.revoked_at = std::move(*revoked);
    row.extra = unknown_keys(o, kRowKeys);
    return row;
}

std::optional<DevicesDoc> read_doc(const quarn_json::Object& o) {
    DevicesDoc doc;
    const auto* version = member(o, "version");
    if (!version) return std::nullopt;
    if (version->is_uint64() && version->get_uint64() <= 0xFFFF'FFFFu)
        doc.version = static_cast<std::uint32_t>(version->get_uint64());
    else if (version->is_int64() && version->get_int64() >= 0 &&
             version->get_int64() <= 0xFFFF'FFFF)
        doc.version = static_cast<std::uint32_t>(version->get_int64());
    else
        return std::nullopt;
    auto id = required_string(o, "coreId");
    auto name = required_string(o, "coreName");
    const auto* devices = member(o, "devices");
    if (!id || !name || !devices || !devices->is_array()) return std::nullopt;
    for (const auto& d : devices->get_array()) {
        auto row = read_row(d);
        if (!row) return std::nullopt;
        doc.devices.push_back(std::move(*row));
    }
    doc.core_id = std::move(*id);
    doc.core_name = std::move(*name);
    doc.extra = unknown_keys(o, kDocKeys);
    return doc;
}

// A version this build does not read: a non-negative integer other than 1 (a newer one is told
// by the `Spec`'s version before the shape; this gives its exact number).
std::optional<std::uint64_t> foreign_version(const quarn_json::Value& v) {
    if (!v.is_object()) return std::nullopt;
    const auto* version = v.get_object().if_contains("version");
    if (!version) return std::nullopt;
    std::optional<std::uint64_t> n;
    if (version->is_uint64()) n = version->get_uint64();
    if (version->is_int64() && version->get_int64() >= 0)
        n = static_cast<std::uint64_t>(version->get_int64());
    if (n && *n != 1) return n;
    return std::nullopt;
}

namespace document = quarn_storage::document;

// Revoked rows stay for good, each a few hundred bytes: room for tens of thousands of pairings. A
// larger file fails as any unreadable one does (EFBIG): the service does not open, and the file is
// left for the user.
constexpr std::size_t kMaxDevicesFileBytes = 16 << 20;

// `foreign` receives the exact version of another version's document.
document::Verdict<DevicesDoc> judge(std::string_view text, std::optional<std::uint64_t>& foreign) {
    if (!quarn_json::utf8::is_valid(text)) return document::Unparsable{"not UTF-8"};
    auto parsed = quarn_json::parse(text);
    if (!parsed) return document::Unparsable{parsed.error().display()};
    // Another version's document is never moved or written over.
    if (auto version = foreign_version(*parsed)) {
        foreign = version;
        return document::Newer<DevicesDoc>{static_cast<double>(*version), std::nullopt};
    }
    if (parsed->is_object()) {
        if (auto doc = read_doc(parsed->get_object())) return std::move(*doc);
    }
    return document::Unparsable{"not a devices document"};
}

// A newer version's document shows nothing; its exact version goes to `foreign`.
std::optional<DevicesDoc> newer(std::string_view text, std::optional<std::uint64_t>& foreign) {
    if (auto parsed = quarn_json::parse(text)) foreign = foreign_version(*parsed);
    return std::nullopt;
}

document::Spec spec_of(const std::filesystem::path& path, bool start) {
    auto spec =
        document::Spec::of(path, kMaxDevicesFileBytes, "devices document", "quarn_pair::table");
    spec.version = document::Version{1};
    // The service is its only writer, one save at a time: the temporary's name is fixed.
    spec.write = quarn_storage::atomic::AtomicOptions::from(quarn_storage::atomic::TmpName::Fixed);
    spec.write.mode = 0600;
    // The load is the service's start, and sweeps what a save that died left.
    spec.sole_owner = start;
    return spec;
}

PairError error_of(const document::Found& found, std::optional<std::uint64_t> foreign) {
    if (found.state == document::State::Newer)
        return PairError(PairError::UnsupportedVersion{
            foreign.value_or(static_cast<std::uint64_t>(std::min<double>(
                found.newer_version, static_cast<double>(document::kMaxSafeInteger))))});
    if (found.state == document::State::TooLarge)
        return PairError(PairError::Io{std::make_error_code(std::errc::file_too_large)});
    return PairError(PairError::Io{found.error});
}

void put_optional(quarn_json::Object& o, std::string_view key,
                  const std::optional<std::string>& v) {
    if (v)
        o.emplace(key, *v);
    else
        o.emplace(key, nullptr);
}

quarn_json::Value row_value(const DeviceRow& r) {
    quarn_json::Object o;
    o.emplace("deviceId", r.device_id);
    o.emplace("name", r.name);
    o.emplace("platform", kPlatforms[static_cast<std::size_t>(r.platform)]);
    o.emplace("appVersion", r.app_version);
    o.emplace("createdAt", r.created_at);
    o.emplace("lastSeenAt", r.last_seen_at);
    o.emplace("lastAddr", r.last_addr);
    o.emplace("refreshHash", r.refresh_hash);
    put_optional(o, "prevRefreshHash", r.prev_refresh_hash);
    put_optional(o, "prevRotatedAt", r.prev_rotated_at);
    quarn_json::Array scopes;
    for (const auto& s : r.scopes)
        scopes.emplace_back(s);
    o.emplace("scopes", std::move(scopes));
    if (r.revoked_at) o.emplace("revokedAt", *r.revoked_at);
    if (r.revoke_reason) o.emplace("revokeReason", reason_text(*r.revoke_reason));
    for (const auto& kv : r.extra)
        o.emplace(kv.key(), kv.value());
    return o;
}

} // namespace

std::string_view reason_text(RevokeReason reason) noexcept {
    return kReasons[static_cast<std::size_t>(reason)];
}

std::expected<std::optional<DevicesDoc>, PairError> load(const std::filesystem::path& path) {
    document::File file(spec_of(path, true));
    std::optional<std::uint64_t> foreign;
    auto opened =
        file.open<DevicesDoc>([&foreign](std::string_view text) { return judge(text, foreign); },
                              [&foreign](std::string_view text) { return newer(text, foreign); });
    switch (opened.found.state) {
    case document::State::Read:
        return std::optional(std::move(*opened.doc));
    case document::State::Missing:
    case document::State::SetAside:
        return std::optional<DevicesDoc>{};
    default:
        return std::unexpected(error_of(opened.found, foreign));
    }
}

std::string to_text(const DevicesDoc& doc) {
    quarn_json::Object o;
    o.emplace("version", doc.version);
    o.emplace("coreId", doc.core_id);
    o.emplace("coreName", doc.core_name);
    quarn_json::Array devices;
    for (const auto& row : doc.devices)
        devices.push_back(row_value(row));
    o.emplace("devices", std::move(devices));
    for (const auto& kv : doc.extra)
        o.emplace(kv.key(), kv.value());
    std::string text = quarn_json::to_string_pretty(o);
    text += '\n';
    return text;
}

std::expected<void, std::error_code> write_atomic(const std::filesystem::path& path,
                                                  std::string_view bytes) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(ec);
    quarn_storage::atomic::AtomicOptions options;
    options.mode = 0600;
    options.tmp_name = quarn_storage::atomic::TmpName::Fixed;
    options.remove_tmp_on_error = false;
    return quarn_storage::atomic::blocking::write_atomic_blocking(path, bytes, options);
}

std::expected<void, PairError> save(const std::filesystem::path& path, const DevicesDoc& doc) {
    // What is there is read first: a file of another version, or one that cannot be read, is
    // never written over.
    document::File file(spec_of(path, false));
    std::optional<std::uint64_t> foreign;
    (void)file.open<DevicesDoc>([&foreign](std::string_view text) { return judge(text, foreign); },
                                [&foreign](std::string_view text) { return newer(text, foreign); });
    auto written = file.write(to_text(doc));
    if (written) return {};
    const document::WriteError& e = written.error();
    if (e.kind == document::WriteError::Kind::Refused)
        return std::unexpected(error_of(e.found, foreign));
    if (e.kind == document::WriteError::Kind::TooLarge)
        return std::unexpected(
            PairError(PairError::Io{std::make_error_code(std::errc::file_too_large)}));
    return std::unexpected(PairError(PairError::Io{e.error}));
}

} // namespace quarn_pair::table
