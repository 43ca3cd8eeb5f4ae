#include "quarn_sidecar/gpu_fallback.hpp"

#include "quarn_sidecar/manifest.hpp"
#include "quarn_sidecar/spawn.hpp"

#include "quarn_json/reader.hpp"
#include "quarn_json/writer.hpp"
#include "quarn_storage/document/store.hpp"

#include <re2/re2.h>

namespace quarn_sidecar::gpu_fallback {
namespace {

constexpr std::string_view kTarget = "quarn_sidecar::gpu_fallback";

std::string record_key(std::string_view id, std::string_view version) {
    return std::string(id) + "@" + std::string(version);
}

ComputeEntry read_entry(std::string_view raw) {
    if (auto record = quarn_json::from_text<ComputeRecord>(raw)) return std::move(*record);
    auto value = quarn_json::parse(raw, {quarn_json::DuplicateKeys::LastWins});
    return value ? std::move(*value) : quarn_json::Value(nullptr);
}

// Reads the "engines" object: repeated keys keep the later value in the earlier place.
quarn_json::Result<ComputeEntries> read_engines(quarn_json::In& in) {
    auto kind = in.peek();
    if (!kind) return std::unexpected(kind.error());
    if (*kind != quarn_json::Kind::Object) return quarn_json::fail("engines is not an object");
    if (auto r = in.begin_object(); !r) return std::unexpected(r.error());
    ComputeEntries entries;
    for (;;) {
        auto key = in.next_key();
        if (!key) return std::unexpected(key.error());
        if (!*key) break;
        std::string name(**key);
        auto raw = in.raw();
        if (!raw) return std::unexpected(raw.error());
        ComputeEntry entry = read_entry(*raw);
        auto same = std::find_if(entries.begin(), entries.end(),
                                 [&](const auto& e) { return e.first == name; });
        if (same != entries.end())
            same->second = std::move(entry);
        else
            entries.emplace_back(std::move(name), std::move(entry));
    }
    return entries;
}

namespace document = quarn_storage::document;

// What the text holds for `machine`: its entries; no entries for a document of another machine,
// which the next change replaces; or not a compute document at all (not JSON, a member given
// twice, no "engines", a version that is not 1). A newer version's is told before it comes here.
document::Verdict<ComputeEntries> judge_document(std::string_view text, std::string_view machine) {
    const document::Unparsable not_one{"not an engine compute document"};
    quarn_json::TextIn in(text);
    auto kind = in.peek();
    if (!kind || *kind != quarn_json::Kind::Object) return not_one;
    if (!in.begin_object()) return not_one;
    std::optional<quarn_json::Value> version;
    std::optional<quarn_json::Value> machine_value;
    std::optional<ComputeEntries> engines;
    for (;;) {
        auto key = in.next_key();
        if (!key) return not_one;
        if (!*key) break;
        const std::string name(**key);
        if (name == "version" || name == "machine") {
            auto& slot = name == "version" ? version : machine_value;
            if (slot) return not_one; // a member given twice fails the parse
            auto v = in.take(quarn_json::DuplicateKeys::LastWins);
            if (!v) return not_one;
            slot = std::move(*v);
        } else if (name == "engines") {
            if (engines) return not_one;
            auto e = read_engines(in);
            if (!e) return not_one;
            engines = std::move(*e);
        } else if (!in.skip()) {
            return not_one;
        }
    }
    if (!in.finish()) return not_one;
    if (!version || !machine_value || !engines) return not_one;
    const auto number = quarn_json::number_as_double(*version);
    if (!number || *number != 1.0) return not_one;
    // Another machine's records are void here: none, and the next change writes this machine's.
    if (!machine_value->is_string() || machine_value->get_string() != machine)
        return ComputeEntries{};
    return std::move(*engines);
}

// A version, a machine name and one entry per engine: a file far larger holds none of ours.
constexpr std::size_t kMaxDocumentBytes = 1 << 20;

// Rust-style \w and \d are Unicode classes; RE2's are ASCII, so they are spelled out.
const RE2& gpu_fault_pattern() {
    static const RE2 pattern(
        R"((?i)ggml_metal[\p{L}\p{M}\p{Nd}\p{Pc}]*: error|MTL\p{Nd}[^\n]*cannot run|failed to [^\n]*(metal|MTL))");
    return pattern;
}

} // namespace

ComputeEntries read_compute_document(std::string_view text, std::string_view machine) {
    auto verdict = judge_document(text, machine);
    if (auto* entries = std::get_if<ComputeEntries>(&verdict)) return std::move(*entries);
    return {};
}

std::string write_compute_document(std::string_view machine, const ComputeEntries& entries) {
    quarn_json::Object engines;
    for (const auto& [key, entry] : entries) {
        if (const auto* record = std::get_if<ComputeRecord>(&entry))
            engines[key] = quarn_json::to_value(*record);
        else
            engines[key] = std::get<quarn_json::Value>(entry);
    }
    quarn_json::Object document;
    document["version"] = 1;
    document["machine"] = boost::json::string_view(machine);
    document["engines"] = std::move(engines);
    return quarn_json::to_string_pretty(quarn_json::Value(std::move(document))) + "\n";
}

// This machine's entries; a change refused or not written answers the system's error.
struct FileComputeStore::Codec {
    using Doc = ComputeEntries;
    using Error = std::error_code;
    std::string machine;
    Doc empty() const { return {}; }
    document::Verdict<Doc> parse(std::string_view text) const {
        return judge_document(text, machine);
    }
    std::string serialize(const Doc& entries) const {
        return write_compute_document(machine, entries);
    }
    Error failed(const document::WriteError& e) const {
        if (e.kind == document::WriteError::Kind::Io) return e.error;
        if (e.found.error) return e.found.error;
        if (e.found.state == document::State::Newer)
            return std::make_error_code(std::errc::operation_not_permitted);
        return std::make_error_code(std::errc::file_too_large);
    }
};

namespace {
document::Spec compute_spec(const std::filesystem::path& path) {
    // The store's own file of the document, one change at a time: its first open sweeps what a
    // write that died left. A document that does not read is never moved by a lookup: it goes
    // aside when a change takes its place.
    auto spec =
        document::Spec::of(path, kMaxDocumentBytes, "engine compute record", std::string(kTarget))
            .sole_writer();
    // One of a newer version is told before its members are read, and left as it is.
    spec.version = document::Version{1};
    spec.set_aside = document::SetAsideWhen::BeforeWrite;
    return spec;
}
} // namespace

FileComputeStore::FileComputeStore(std::filesystem::path path, std::string machine_key)
    : path_(std::move(path)), machine_(std::move(machine_key)),
      store_(std::make_unique<document::Store<Codec>>(compute_spec(path_), Codec{machine_})) {}

FileComputeStore::~FileComputeStore() = default;

std::optional<ComputeRecord> FileComputeStore::get(std::string_view id, std::string_view version) {
    const std::string key = record_key(id, version);
    return store_->read([&](const ComputeEntries& entries) -> std::optional<ComputeRecord> {
        for (const auto& [name, entry] : entries) {
            if (name != key) continue;
            if (const auto* record = std::get_if<ComputeRecord>(&entry)) return *record;
        }
        return std::nullopt;
    });
}

std::expected<void, std::error_code>
FileComputeStore::set(std::string_view id, std::string_view version,
                      const std::optional<ComputeRecord>& record) {
    const std::string key = record_key(id, version);
    // A document of a newer version, or one that cannot be read, is never written over.
    return store_->update([&](ComputeEntries& entries) -> std::expected<void, std::error_code> {
        std::erase_if(entries, [&](const auto& e) { return e.first == key; });
        if (record) entries.emplace_back(key, *record);
        if (entries.size() > kMaxEntries)
            entries.erase(entries.begin(),
                          entries.end() - static_cast<std::ptrdiff_t>(kMaxEntries));
        return {};
    });
}

std::string machine_key(const quarn_sdk::platform::HostPlatform& platform,
                        const std::optional<std::string>& cpu_model, std::uint64_t total_memory) {
    return quarn_sdk::platform::platform_key(platform) + "|" + cpu_model.value_or("cpu") + "|" +
           std::to_string(total_memory);
}

bool fallback_applies(const quarn_sdk::sidecar::SidecarManifest& manifest, std::string_view os,
                      std::string_view arch) {
    if (os != "darwin" || manifest.kind != "engine" || !manifest.executable) return false;
    const quarn_sdk::platform::HostPlatform platform{std::string(os), std::string(arch)};
    const auto spec = quarn_sdk::platform::executable_for_platform(*manifest.executable, platform);
    return !manifest::is_node_script(spec.bin);
}

std::string describe_exit(const EngineExit& exit) {
    if (exit.signal) return "signal " + *exit.signal;
    if (exit.code) return "exit code " + std::to_string(*exit.code);
    return "exit code null";
}

bool exit_suggests_gpu_fault(const EngineExit& exit) {
    if (exit.signal) {
        static constexpr std::array<std::string_view, 6> crashes{"SIGABRT", "SIGBUS",  "SIGFPE",
                                                                 "SIGILL",  "SIGSEGV", "SIGTRAP"};
        if (std::find(crashes.begin(), crashes.end(), *exit.signal) != crashes.end()) return true;
    }
    if (exit.code && *exit.code != 0)
        return RE2::PartialMatch(exit.stderr_tail, gpu_fault_pattern());
    return false;
}

bool GpuFallback::applies(const quarn_sdk::sidecar::SidecarManifest& manifest) const {
    return fallback_applies(manifest, os_, arch_);
}

std::optional<ComputeRecord>
GpuFallback::record_of(const quarn_sdk::sidecar::SidecarManifest& manifest) const {
    return store_->get(manifest.id, manifest.version);
}

std::string GpuFallback::now() const {
    return spawn::iso_of_millis(std::max<std::int64_t>(clock_(), 0));
}

bool GpuFallback::launches_on_cpu(const quarn_sdk::sidecar::SidecarManifest& manifest) const {
    if (!applies(manifest)) return false;
    const auto record = record_of(manifest);
    return record && record->mode == ComputeMode::Cpu;
}

std::optional<std::string>
GpuFallback::compute_notice(const quarn_sdk::sidecar::SidecarManifest& manifest) const {
    if (!launches_on_cpu(manifest)) return std::nullopt;
    return std::string(kComputeNotice);
}

void GpuFallback::record_gpu_success(const quarn_sdk::sidecar::SidecarManifest& manifest) const {
    if (!applies(manifest) || record_of(manifest)) return;
    write(manifest, ComputeRecord{ComputeMode::Gpu, now(), std::nullopt});
}

bool GpuFallback::forget(const quarn_sdk::sidecar::SidecarManifest& manifest) const {
    if (!applies(manifest)) return false;
    const auto record = record_of(manifest);
    if (!record || record->mode != ComputeMode::Cpu) return false;
    write(manifest, std::nullopt);
    return true;
}

bool GpuFallback::consider(const quarn_sdk::sidecar::SidecarManifest& manifest,
                           bool launched_on_cpu, const EngineExit& exit) const {
    if (!applies(manifest)) return false;
    if (record_of(manifest)) return false;
    if (launched_on_cpu) return false;
    if (!exit_suggests_gpu_fault(exit)) return false;
    write(manifest, ComputeRecord{ComputeMode::Cpu, now(), describe_exit(exit)});
    return true;
}

void GpuFallback::write(const quarn_sdk::sidecar::SidecarManifest& manifest,
                        const std::optional<ComputeRecord>& record) const {
    auto saved = store_->set(manifest.id, manifest.version, record);
    if (!saved) {
        log_.error(kTarget, "engine compute record could not be saved",
                   {{"id", quarn_json::Value(boost::json::string_view(manifest.id))},
                    {"version", quarn_json::Value(boost::json::string_view(manifest.version))},
                    {"error", quarn_json::Value(saved.error().message().c_str())}});
    }
}

} // namespace quarn_sidecar::gpu_fallback
