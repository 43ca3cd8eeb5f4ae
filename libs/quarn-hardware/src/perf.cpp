#include "quarn_hardware/perf.hpp"

#include "quarn_contract/jsstr/value.hpp"
#include "quarn_json/reader.hpp"
#include "quarn_storage/atomic/sweep_once.hpp"
#include "quarn_storage/document.hpp"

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

namespace document = quarn_storage::document;

// The file's object.
document::Verdict<quarn_json::Object> judge(std::string_view bytes) {
    auto value = quarn_json::parse(bytes, {quarn_json::DuplicateKeys::LastWins});
    if (!value) return document::Unparsable{value.error().display()};
    if (!value->is_object()) return document::Unparsable{"not a JSON object"};
    return std::move(value->get_object());
}

// A newer version's object is read as well (the members are looked at one by one), and never
// written over.
std::optional<quarn_json::Object> shown(std::string_view bytes) {
    auto opened = judge(bytes);
    if (auto* o = std::get_if<quarn_json::Object>(&opened)) return std::move(*o);
    return std::nullopt;
}

document::Spec spec_of(fs::path path, quarn_storage::clock::UnixMillis now) {
    auto spec = document::Spec::of(std::move(path), kMaxFileBytes, std::string(kFileName),
                                   "quarn_hardware::perf");
    spec.version = document::Version{kVersion};
    // A read never moves the file: a damaged one goes aside when a change takes its place.
    spec.set_aside = document::SetAsideWhen::BeforeWrite;
    // The data folder is the Core's: none is made here.
    spec.create_folders = false;
    spec.clock = std::move(now);
    return spec;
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
    : path_(std::move(file)), cores_(std::max<std::size_t>(logical_cores, 1)),
      notice_(std::move(notice)),
      file_(std::make_shared<document::File>(spec_of(path_, std::move(now)))) {
    // The channels, the host and the training host each make a store: the first sweeps what a
    // write that died left.
    quarn_storage::atomic::sweep_temporaries_once(path_);
}

PerfStore PerfStore::in_dir(const fs::path& folder, std::size_t logical_cores) {
    return PerfStore(folder / kFileName, logical_cores);
}

PerfSettings PerfStore::get() const {
    PerfSettings settings;
    auto opened = file_->open<quarn_json::Object>(judge, shown);
    if (!opened.doc) return settings;
    const auto& o = *opened.doc;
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
    (void)file_->open<quarn_json::Object>(judge, shown);
    const PerfSettings settings{profile, std::min<std::uint64_t>(custom_threads, cores_)};
    // No lock: the channels, the host and the training host write independently, so each
    // writer stages its own temporary and a reader never meets a half-written file. A file that
    // cannot be read, or a newer one, is never written over; a damaged one is set aside first.
    auto written = file_->write(quarn_json::to_text(settings));
    if (!written) {
        const document::WriteError& e = written.error();
        if (e.kind == document::WriteError::Kind::Refused &&
            e.found.state == document::State::Newer)
            return std::unexpected(PerfError::Newer{});
        if (e.kind == document::WriteError::Kind::Io || e.found.error)
            return std::unexpected(PerfError::Save{
                e.kind == document::WriteError::Kind::Io ? e.error : e.found.error});
        return std::unexpected(PerfError::Save{std::make_error_code(std::errc::file_too_large)});
    }
    if (const auto aside = file_->found().set_aside_as; !aside.empty() && notice_)
        notice_(std::string(kFileName) + " could not be read as settings and was moved to " +
                aside);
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
