#include "quarn_hardware/perf.hpp"

#include "quarn_contract/jsstr/value.hpp"
#include "quarn_json/reader.hpp"
#include "quarn_storage/atomic/blocking.hpp"
#include "quarn_storage/atomic/sweep_once.hpp"
#include "quarn_storage/quarantine.hpp"
#include "quarn_storage/read_file.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quarn_hardware::perf {

namespace {

namespace fs = std::filesystem;

// A settings file is a few dozen bytes; a huge one is damaged, not settings.
constexpr std::size_t kMaxFileBytes = 64 * 1024;

// The layout this version writes; a "version" above it marks a file from a newer Quarn.
constexpr double kVersion = 1;

constexpr std::uint64_t kI64Max =
    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

bool absent(const std::error_code& ec) {
    return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory;
}

std::optional<quarn_json::Value> parse(std::string_view bytes) {
    auto value = quarn_json::parse(bytes, {quarn_json::DuplicateKeys::LastWins});
    if (!value) return std::nullopt;
    return std::move(*value);
}

std::optional<PerfProfile> profile_of(const quarn_json::Value* v) {
    if (v == nullptr || !v->is_string()) return std::nullopt;
    return quarn_json::from_tag<PerfProfile>(std::string_view(v->get_string()));
}

// A stored count: whole finite numbers only; negatives 0, beyond the signed range its largest.
std::uint64_t stored_count(const quarn_json::Value* v) {
    if (v == nullptr) return 0;
    if (v->is_int64()) return v->get_int64() < 0 ? 0 : static_cast<std::uint64_t>(v->get_int64());
    if (v->is_uint64()) return std::min(v->get_uint64(), kI64Max);
    if (!v->is_double()) return 0;
    const double d = v->get_double();
    if (!std::isfinite(d) || d != std::floor(d) || d <= 0) return 0;
    if (d >= 9223372036854775808.0) return kI64Max;
    return static_cast<std::uint64_t>(d);
}

bool newer(const quarn_json::Object& o) {
    const auto* version = o.if_contains("version");
    if (version == nullptr || !version->is_number()) return false;
    return version->to_number<double>() > kVersion;
}

} // namespace

std::string PerfError::display() const {
    return std::visit(
        [](const auto& e) -> std::string {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, UnknownProfile>)
                return "unknown performance profile: " + e.text;
            else if constexpr (std::is_same_v<E, Save>)
                return "could not save performance settings: " + e.error.message();
            else
                return "could not save performance settings: perf-settings.json is from a newer "
                       "version of Quarn and is not rewritten";
        },
        value_);
}

PerfThreads threads_for(std::uint64_t cores) {
    const std::uint64_t p = std::max<std::uint64_t>(cores, 1);
    PerfThreads t;
    t.balanced = p > 2 ? p - 2 : 1;
    t.safe = std::min(std::max<std::uint64_t>(p / 3, 2), t.balanced);
    t.max = p;
    return t;
}

std::uint64_t threads_for(const PerfSettings& settings, std::uint64_t cores) {
    const PerfThreads t = threads_for(cores);
    switch (settings.profile) {
    case PerfProfile::Safe:
        return t.safe;
    case PerfProfile::Max:
        return t.max;
    case PerfProfile::Custom:
        return std::clamp<std::uint64_t>(settings.custom_threads, 1, t.max);
    case PerfProfile::Balanced:
        break;
    }
    return t.balanced;
}

PerfStore::PerfStore(fs::path file, std::size_t logical_cores, quarn_storage::clock::UnixMillis now,
                     Notice notice)
    : path_(std::move(file)), cores_(std::max<std::size_t>(logical_cores, 1)), now_(std::move(now)),
      notice_(std::move(notice)) {
    // The channels, the host and the training host each make a store: the first sweeps what a
    // write that died left.
    quarn_storage::atomic::sweep_temporaries_once(path_);
}

PerfStore PerfStore::in_dir(const fs::path& folder, std::size_t logical_cores) {
    return PerfStore(folder / kFileName, logical_cores);
}

PerfSettings PerfStore::get() const {
    PerfSettings settings;
    auto bytes = quarn_storage::read_document(path_, kMaxFileBytes);
    if (!bytes) return settings;
    auto value = parse(*bytes);
    if (!value || !value->is_object()) return settings;
    const auto& o = value->get_object();
    settings.profile = profile_of(o.if_contains("profile")).value_or(PerfProfile::Balanced);
    settings.custom_threads = stored_count(o.if_contains("customThreads"));
    return settings;
}

std::size_t PerfStore::thread_cap() const {
    return static_cast<std::size_t>(threads_for(get(), cores_));
}

PerfInfo PerfStore::info() const {
    return PerfInfo{get(), cores_, threads_for(cores_)};
}

std::expected<PerfInfo, PerfError> PerfStore::set(std::uint64_t custom_threads,
                                                  PerfProfile profile) const {
    auto bytes = quarn_storage::read_document(path_, kMaxFileBytes);
    // Too large to be ours: set aside as a damaged one is.
    const bool oversized = !bytes && bytes.error() == std::errc::file_too_large;
    if (bytes || oversized) {
        auto value = oversized ? std::nullopt : parse(*bytes);
        if (value && value->is_object()) {
            if (newer(value->get_object())) return std::unexpected(PerfError::Newer{});
        } else {
            // Damaged: keep the old bytes aside instead of writing over them.
            auto moved = quarn_storage::quarantine::set_aside(path_.parent_path(),
                                                              path_.filename().string(), now_());
            if (!moved && !absent(moved.error()))
                return std::unexpected(PerfError::Save{moved.error()});
            if (moved && notice_)
                notice_(std::string(kFileName) +
                        " could not be read as settings and was moved to " + *moved);
        }
    } else if (!absent(bytes.error())) {
        // Unreadable (no permission, I/O error): never replaced blindly.
        return std::unexpected(PerfError::Save{bytes.error()});
    }

    const PerfSettings settings{profile, std::min<std::uint64_t>(custom_threads, cores_)};
    // No lock: the channels, the host and the training host write independently, so each
    // writer stages its own temporary and a reader never meets a half-written file.
    auto written = quarn_storage::atomic::blocking::write_atomic_blocking(
        path_, quarn_json::to_text(settings),
        quarn_storage::atomic::AtomicOptions::from(quarn_storage::atomic::TmpName::Unique));
    if (!written) return std::unexpected(PerfError::Save{written.error()});
    return info();
}

std::expected<PerfInfo, PerfError> PerfStore::set_value(const quarn_json::Value* value) const {
    const quarn_json::Object* o = value && value->is_object() ? &value->get_object() : nullptr;
    const quarn_json::Value* profile_member = o ? o->if_contains("profile") : nullptr;
    const auto profile = profile_of(profile_member);
    if (!profile)
        return std::unexpected(
            PerfError::UnknownProfile{quarn_contract::jsstr::js_string_opt(profile_member)});
    std::uint64_t custom = 0;
    if (const auto* c = o->if_contains("customThreads"); c && c->is_number()) {
        const double d = std::trunc(c->to_number<double>());
        if (std::isfinite(d))
            custom = d <= 0                             ? 0
                     : d >= static_cast<double>(cores_) ? cores_
                                                        : static_cast<std::uint64_t>(d);
    }
    return set(custom, *profile);
}

} // namespace quarn_hardware::perf
