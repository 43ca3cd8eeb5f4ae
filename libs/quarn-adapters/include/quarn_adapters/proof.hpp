#pragma once
// The adapter compatibility proof: one adapter of the library tried against the exact signed
// first-generation engine pack on this machine. The run verifies the pack and its executable,
// records the executable's help, copies the adapter out of the library with every byte checked,
// starts the engine once with an empty adapter folder and once with a folder that holds only
// this adapter, generates one fixed request with the adapter off and on, restores the ordinary
// engine and keeps a proof document with both takes under "engine-compatibility/<proof id>".
//
// The engine is reached only through `ProofHost`, which the Core host implements.
#include "quarn_adapters/error.hpp"
#include "quarn_adapters/store.hpp"
#include "quarn_contract/adapters.hpp"
#include "quarn_contract/engine.hpp"
#include "quarn_engine_ace/props.hpp"
#include "quarn_json/value.hpp"
#include "quarn_sdk/manifest.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn_adapters::proof {

namespace fs = std::filesystem;
using error::AdapterError;
using quarn_contract::adapters::AdapterCompatibilityProof;
using quarn_contract::adapters::AdapterProofEngineSnapshot;
using quarn_contract::adapters::AdapterProofProgress;
using quarn_contract::engine::GenerateRequest;
using quarn_engine_ace::props::EngineProps;
using quarn_sdk::manifest::ExecutableSpec;
using quarn_sdk::manifest::PluginManifest;

inline constexpr std::string_view kEnginePackId = quarn_contract::adapters::kProofEngineId;
inline constexpr std::string_view kEngineVersion = quarn_contract::adapters::kProofEngineVersion;
inline constexpr std::string_view kExecutableName = "ace-server.exe";
// The signed pack's executable arguments, exactly and in this order.
inline const std::vector<std::string> kEngineArgs = {"--models", ".", "--host", "127.0.0.1",
                                                     "--keep-loaded"};

// One take from the running engine: the WAV file's bytes and the language-model plan it used.
struct ProofGeneration {
    std::string wav;
    std::optional<std::string> lm_plan;
};

// One take written into the proof's audio folder.
struct ProofAudio {
    std::string sha256;
    std::optional<std::string> lm_plan;
    std::string label; // "A" or "B"
};

// What the run needs of the Core host. Every failure is an AdapterError, which the run passes on
// unchanged.
class ProofHost {
public:
    virtual ~ProofHost() = default;
    // False: the run is declined (no proof, no error).
    virtual boost::asio::awaitable<bool> confirm(std::string adapter_id) = 0;
    // The exclusive right to restart the engine until end_engine_mutation.
    virtual boost::asio::awaitable<std::expected<void, AdapterError>> begin_engine_mutation() = 0;
    virtual boost::asio::awaitable<void> end_engine_mutation() = 0;
    virtual std::optional<std::string> active_version(std::string_view pack_id) const = 0;
    // The signed manifest of an installed version; none when it is not installed.
    virtual std::optional<PluginManifest>
    read_installed_manifest(std::string_view pack_id, std::string_view version) const = 0;
    virtual fs::path version_dir(std::string_view pack_id, std::string_view version) const = 0;
    // Stops the running engine and starts it again with exactly this manifest.
    virtual boost::asio::awaitable<std::expected<void, AdapterError>>
    hot_swap(PluginManifest manifest) = 0;
    virtual boost::asio::awaitable<std::expected<EngineProps, AdapterError>>
    read_props(std::string pack_id) = 0;
    // Graphics memory in use now, in MiB; none when unknown.
    virtual boost::asio::awaitable<std::optional<std::uint64_t>> vram_used_mb() = 0;
    virtual boost::asio::awaitable<std::expected<ProofGeneration, AdapterError>>
    generate(GenerateRequest request, std::optional<std::string> lm_plan) = 0;
};

// Borrowed for one run. `data_root` is the heavy data root: the proof folders and the run's
// temporary folder are made in it. `progress` is called on the run's task, in stage order.
struct RunContext {
    ProofHost& host;
    const library::AdapterLibrary& library;
    fs::path data_root;
    library::AdapterLibrary::Clock clock;
    std::function<void(AdapterProofProgress)> progress;
};

// The verified engine pack.
struct ActiveEngine {
    ExecutableSpec executable;
    PluginManifest manifest; // without any "--adapters"
    std::string executable_sha256;
    std::uint64_t executable_bytes = 0;
};

// The proof record, none when the user declined, or the error that stopped the run (after a
// failure record was written in the proof folder and the ordinary engine was restarted).
boost::asio::awaitable<std::expected<std::optional<AdapterCompatibilityProof>, AdapterError>>
run_adapter_compatibility_proof(const RunContext& context, std::string adapter_id);

// Checks the active pack: version "0.1.4", the signed manifest with the five arguments and
// "ace-server.exe", and the executable's integrity record. The error is the refusal's text.
std::expected<ActiveEngine, std::string> active_engine(const ProofHost& host);

// The fixed request of both takes, from the properties read after the start it is made for.
GenerateRequest fixed_request(const EngineProps& props, std::optional<std::string> adapter);

// "engine-compatibility/<id>" in the data folder; "proof identity is invalid" unless the id is
// 36 characters of hexadecimal digits and "-".
std::expected<fs::path, AdapterError> proof_folder(const fs::path& data_root, std::string_view id);
// "A.wav" in the proof's "audio" folder (whether or not it exists).
std::expected<fs::path, AdapterError> proof_audio_reveal_path(const fs::path& data_root,
                                                              std::string_view id);

// "proof.json" of the proof, pretty-printed, replacing any earlier one atomically.
boost::asio::awaitable<std::expected<void, AdapterError>>
write_proof_record(fs::path data_root, std::string id, quarn_json::Value value);

// One take from the host written as "<label>.wav" in `audio` (a new file).
boost::asio::awaitable<std::expected<ProofAudio, AdapterError>>
generate_proof_audio(ProofHost& host, GenerateRequest request, std::optional<std::string> lm_plan,
                     fs::path audio, std::string label);

} // namespace quarn_adapters::proof
