#pragma once
// The GPU-to-CPU fallback record: on a macOS host a native engine whose GPU back end fails is
// relaunched on the CPU, and that choice is remembered per engine version on this machine in
// "engine-compute.json"; a version that has finished a take on the GPU is remembered as good.
// On every other host nothing here reads or writes the record.
#include "quarn_sidecar/log.hpp"

#include "quarn_json/codec.hpp"
#include "quarn_sdk/platform.hpp"
#include "quarn_sdk/sidecar.hpp"
#include "quarn_storage/clock.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

namespace quarn_storage::document {
template <class Codec> class Store;
}

namespace quarn_sidecar::gpu_fallback {

enum class ComputeMode : std::uint8_t { Cpu, Gpu };

} // namespace quarn_sidecar::gpu_fallback

template <> struct quarn_json::EnumTags<quarn_sidecar::gpu_fallback::ComputeMode> {
    static constexpr std::array<std::string_view, 2> tags{"cpu", "gpu"};
};

namespace quarn_sidecar::gpu_fallback {

// Read from an object ("mode", "at", optional "reason"; other members skipped) or an array of
// two or three values in that order.
struct ComputeRecord {
    ComputeMode mode = ComputeMode::Gpu;
    std::string at; // RFC 3339, three fractional digits, "Z"
    std::optional<std::string> reason;

    bool operator==(const ComputeRecord&) const = default;

    static constexpr std::string_view json_name = "ComputeRecord";
    template <class = void> static constexpr auto json_fields() {
        using quarn_json::field;
        return quarn_json::Fields{field("mode", &ComputeRecord::mode),
                                  field("at", &ComputeRecord::at),
                                  field("reason", &ComputeRecord::reason)};
    }
};

struct EngineExit {
    std::optional<std::int64_t> code;
    std::optional<std::string> signal;
    std::string stderr_tail;

    bool operator==(const EngineExit&) const = default;
};

class ComputeStore {
public:
    virtual ~ComputeStore() = default;
    virtual std::optional<ComputeRecord> get(std::string_view id, std::string_view version) = 0;
    // Stores the record under id@version, or removes the key when none is given.
    virtual std::expected<void, std::error_code>
    set(std::string_view id, std::string_view version,
        const std::optional<ComputeRecord>& record) = 0;
};

// One member of the document's "engines": a record, or a value that did not read as one and
// is written back as it was read.
using ComputeEntry = std::variant<ComputeRecord, quarn_json::Value>;
using ComputeEntries = std::vector<std::pair<std::string, ComputeEntry>>;

// The document read for `machine`; empty unless it parses, "version" is 1, "machine" equals the
// key and "engines" is present.
ComputeEntries read_compute_document(std::string_view text, std::string_view machine);
// The document text: two-space indentation, one line feed at the end.
std::string write_compute_document(std::string_view machine, const ComputeEntries& entries);

inline constexpr std::size_t kMaxEntries = 16;

// "engine-compute.json", kept by the profile's one document protocol: read under its cap as a
// regular file, its temporaries swept at the store's first open, replaced durably. A document of
// another machine counts as none; one that does not read is set aside when a change replaces it;
// one of a newer version, one that cannot be read and one over the cap are never written over
// (the change fails).
class FileComputeStore final : public ComputeStore {
public:
    FileComputeStore(std::filesystem::path path, std::string machine_key);
    ~FileComputeStore() override;

    std::optional<ComputeRecord> get(std::string_view id, std::string_view version) override;
    // Changes the entries held from the document and rewrites it whole (atomically); the change
    // is held only once written. Concurrent calls are serialised so that none loses another's.
    std::expected<void, std::error_code> set(std::string_view id, std::string_view version,
                                             const std::optional<ComputeRecord>& record) override;

    const std::filesystem::path& path() const noexcept { return path_; }
    const std::string& machine_key() const noexcept { return machine_; }

private:
    struct Codec;
    std::filesystem::path path_;
    std::string machine_;
    // The document and this machine's entries held from it, kept by the profile's one store.
    std::unique_ptr<quarn_storage::document::Store<Codec>> store_;
};

// platform key + "|" + CPU model (or "cpu") + "|" + total memory in bytes.
std::string machine_key(const quarn_sdk::platform::HostPlatform& platform,
                        const std::optional<std::string>& cpu_model, std::uint64_t total_memory);

// The OS word is "darwin", the kind "engine", and the executable for that platform is not a
// Node script.
bool fallback_applies(const quarn_sdk::sidecar::SidecarManifest& manifest, std::string_view os,
                      std::string_view arch);

// "signal {name}", "exit code {code}" or "exit code null".
std::string describe_exit(const EngineExit& exit);

// A crash signal (SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGSEGV, SIGTRAP), or a non-zero exit whose
// error output names a Metal failure.
bool exit_suggests_gpu_fault(const EngineExit& exit);

inline constexpr std::string_view kComputeNotice =
    "GPU not supported on this Mac, generating on the CPU (slower).";

class GpuFallback {
public:
    GpuFallback(std::string os, std::string arch, std::shared_ptr<ComputeStore> store,
                log::Log log = {},
                quarn_storage::clock::UnixMillis clock = quarn_storage::clock::system_unix_millis)
        : os_(std::move(os)), arch_(std::move(arch)), store_(std::move(store)),
          log_(std::move(log)), clock_(std::move(clock)) {}

    const std::string& os() const noexcept { return os_; }
    const std::string& arch() const noexcept { return arch_; }

    bool launches_on_cpu(const quarn_sdk::sidecar::SidecarManifest& manifest) const;
    bool consider(const quarn_sdk::sidecar::SidecarManifest& manifest, bool launched_on_cpu,
                  const EngineExit& exit) const;
    void record_gpu_success(const quarn_sdk::sidecar::SidecarManifest& manifest) const;
    bool forget(const quarn_sdk::sidecar::SidecarManifest& manifest) const;
    std::optional<std::string>
    compute_notice(const quarn_sdk::sidecar::SidecarManifest& manifest) const;
    // Stores through the store; a failure is logged ("engine compute record could not be
    // saved") and not passed on.
    void write(const quarn_sdk::sidecar::SidecarManifest& manifest,
               const std::optional<ComputeRecord>& record) const;

private:
    bool applies(const quarn_sdk::sidecar::SidecarManifest& manifest) const;
    std::optional<ComputeRecord>
    record_of(const quarn_sdk::sidecar::SidecarManifest& manifest) const;
    std::string now() const;

    std::string os_;
    std::string arch_;
    std::shared_ptr<ComputeStore> store_;
    log::Log log_;
    quarn_storage::clock::UnixMillis clock_;
};

} // namespace quarn_sidecar::gpu_fallback
