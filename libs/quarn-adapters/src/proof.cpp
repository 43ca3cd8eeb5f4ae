#include "quarn_adapters/proof.hpp"

#include "quarn_adapters/generation_root.hpp"

#include "quarn_adapters/help.hpp"
#include "quarn_adapters/library.hpp"
#include "quarn_async/blocking.hpp"
#include "quarn_contract/digest.hpp"
#include "quarn_json/ascii.hpp"
#include "quarn_json/codec.hpp"
#include "quarn_json/writer.hpp"
#include "quarn_storage/atomic/sync.hpp"
#include "quarn_storage/document.hpp"
#include "quarn_storage/fd.hpp"
#include "quarn_storage/hash.hpp"
#include "quarn_storage/ids.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <random>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

namespace quarn_adapters::proof {

namespace {

using quarn_contract::adapters::AdapterProofStage;
using quarn_contract::adapters::ImportedAdapterRecord;

constexpr std::string_view kNotExpectedPack =
    "The active engine manifest is not the expected signed ACE-Step 0.1.4 pack";
constexpr std::string_view kNoIntegrity =
    "The active engine manifest has no valid executable integrity record";
constexpr double kMaxSafeBytes = static_cast<double>(library::kMaxSafeInteger);
constexpr std::string_view kTempPrefix = "adapter-proof-";

std::error_code last_error() {
    return {errno, std::generic_category()};
}

// Filled by run_inner, read by the clean-up.
struct RunState {
    std::optional<ActiveEngine> active;
    std::optional<fs::path> temp;
    bool mutation_held = false;
    bool restored = false;
};

struct Roots {
    fs::path empty;
    fs::path adapters;
    fs::path audio;
};

void emit(const RunContext& context, AdapterProofStage stage) {
    if (context.progress) context.progress(AdapterProofProgress::at(stage));
}

// The verified arguments, then "--adapters" and the folder. The folder is never an existing
// "--adapters" of the manifest: the verified manifest has none.
PluginManifest proof_manifest(const ActiveEngine& active, const fs::path& folder) {
    PluginManifest manifest = active.manifest;
    manifest.executable->args = active.executable.args;
    return generation_root::manifest_with_adapter_root(std::move(manifest), folder);
}

// The temporary folder "adapter-proof-" and six random letters or digits. Folders of that name
// left by a process that stopped mid-run go first: the engine-change right this run holds
// excludes every other proof, so none of them is in use.
std::expected<fs::path, AdapterError> make_temp(const fs::path& data_root) {
    std::error_code ec;
    fs::create_directories(data_root, ec);
    if (ec) return std::unexpected(error::io(ec));
    for (const auto& entry : fs::directory_iterator(data_root, ec))
        if (entry.path().filename().native().starts_with(kTempPrefix) && entry.is_directory(ec) &&
            !entry.is_symlink(ec))
            library::remove_tree(entry.path());
    std::string pattern = (data_root / (std::string(kTempPrefix) + "XXXXXX")).native();
    if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(error::io(last_error()));
    return fs::path(pattern);
}

std::expected<Roots, AdapterError> make_roots(const fs::path& temp, const fs::path& proof) {
    Roots roots{temp / "empty", temp / "adapters", proof / "audio"};
    for (const auto* folder : {&roots.empty, &roots.adapters}) {
        std::error_code ec;
        fs::create_directories(*folder, ec);
        if (ec) return std::unexpected(error::io(ec));
    }
    // The proof's takes are kept beside the record that names their digests: their folders reach
    // the device with their names.
    if (auto made = quarn_storage::atomic::make_folders(roots.audio); !made)
        return std::unexpected(error::io(made.error()));
    return roots;
}

// The installed executable hashed under the manifest's byte count.
boost::asio::awaitable<std::expected<std::string, AdapterError>>
check_executable(const ProofHost& host, const ActiveEngine& active) {
    const auto dir = host.version_dir(kEnginePackId, kEngineVersion);
    if (dir.empty())
        co_return std::unexpected(
            error::io(std::make_error_code(std::errc::no_such_file_or_directory)));
    auto op =
        quarn_storage::hash::sha256_file_capped(dir / kExecutableName, active.executable_bytes);
    auto hashed = co_await std::move(op);
    if (!hashed) {
        if (hashed.error().too_large())
            co_return std::unexpected(
                error::msg("Engine executable bytes exceed the signed manifest"));
        co_return std::unexpected(error::io(hashed.error().io()->error));
    }
    if (hashed->bytes != active.executable_bytes)
        co_return std::unexpected(
            error::msg("Engine executable bytes differ from the signed manifest"));
    if (hashed->digest != active.executable_sha256)
        co_return std::unexpected(
            error::msg("The installed ACE-Step executable does not match the signed manifest"));
    co_return std::move(hashed->digest);
}

struct Started {
    EngineProps props;
    AdapterProofEngineSnapshot snapshot;
};

boost::asio::awaitable<std::expected<Started, AdapterError>>
start_and_read(ProofHost& host, PluginManifest manifest,
               const library::AdapterLibrary::Clock& clock) {
    const std::uint64_t t0 = clock();
    const std::string id = manifest.id;
    auto swapped = co_await host.hot_swap(std::move(manifest));
    if (!swapped) co_return std::unexpected(std::move(swapped.error()));
    // Both readings run to their end before a property error ends the run.
    auto props = co_await host.read_props(id);
    auto vram = co_await host.vram_used_mb();
    if (!props) co_return std::unexpected(std::move(props.error()));
    const std::uint64_t t1 = clock();
    Started out{std::move(*props), {}};
    out.snapshot.startup_ms =
        quarn_json::Finite::or_zero(t1 > t0 ? static_cast<double>(t1 - t0) : 0.0);
    if (vram) out.snapshot.vram_mb = static_cast<double>(*vram);
    out.snapshot.lm_models = out.props.lm_models;
    out.snapshot.synth_models = out.props.dit_models;
    out.snapshot.adapters = out.props.adapters;
    co_return out;
}

struct Comparison {
    quarn_contract::adapters::AdapterProofAudio audio;
};

boost::asio::awaitable<std::expected<Comparison, AdapterError>>
generate_comparison(const RunContext& context, const ActiveEngine& active, const Roots& roots,
                    const Started& empty, const Started& loaded, const std::string& selected) {
    auto& host = context.host;
    auto off_engine = co_await host.hot_swap(proof_manifest(active, roots.empty));
    if (!off_engine) co_return std::unexpected(std::move(off_engine.error()));

    thread_local std::mt19937 generator{std::random_device{}()};
    const bool off_first = (static_cast<std::uint32_t>(generator()) & 0x8000'0000u) != 0;
    const std::string off_label = off_first ? "A" : "B";
    const std::string on_label = off_first ? "B" : "A";

    auto off = co_await generate_proof_audio(host, fixed_request(empty.props, std::nullopt),
                                             std::nullopt, roots.audio, off_label);
    if (!off) co_return std::unexpected(std::move(off.error()));
    if (!off->lm_plan || off->lm_plan->empty())
        co_return std::unexpected(
            error::msg("The empty-root comparison did not return a reusable LM blueprint"));

    auto on_engine = co_await host.hot_swap(proof_manifest(active, roots.adapters));
    if (!on_engine) co_return std::unexpected(std::move(on_engine.error()));
    auto on = co_await generate_proof_audio(host, fixed_request(loaded.props, selected),
                                            off->lm_plan, roots.audio, on_label);
    if (!on) co_return std::unexpected(std::move(on.error()));

    const auto& a = off_first ? *off : *on;
    const auto& b = off_first ? *on : *off;
    Comparison out;
    out.audio.first_sha256 = a.sha256;
    out.audio.second_sha256 = b.sha256;
    co_return out;
}

std::int64_t completed_at(const RunContext& context) {
    return static_cast<std::int64_t>(std::min<std::uint64_t>(
        context.clock(), static_cast<std::uint64_t>(library::kMaxSafeInteger)));
}

boost::asio::awaitable<std::expected<AdapterCompatibilityProof, AdapterError>>
run_inner(const RunContext& context, const std::string& proof_id, const std::string& adapter_id,
          RunState& state) {
    auto& host = context.host;
    emit(context, AdapterProofStage::Validating);
    auto begun = co_await host.begin_engine_mutation();
    if (!begun) co_return std::unexpected(std::move(begun.error()));
    state.mutation_held = true;

    auto active = active_engine(host);
    if (!active) co_return std::unexpected(error::msg(std::move(active.error())));
    state.active = *active;

    auto digest = co_await check_executable(host, *active);
    if (!digest) co_return std::unexpected(std::move(digest.error()));

    emit(context, AdapterProofStage::Help);
    const auto version_dir = host.version_dir(active->manifest.id, active->manifest.version);
    auto help = co_await help::capture_help(version_dir, version_dir / active->executable.bin);
    if (!help) co_return std::unexpected(error::msg(std::move(help.error())));

    auto proof = proof_folder(context.data_root, proof_id);
    if (!proof) co_return std::unexpected(std::move(proof.error()));
    auto temp_op =
        quarn_async::run_blocking([root = context.data_root] { return make_temp(root); });
    auto temp = co_await std::move(temp_op);
    if (!temp) co_return std::unexpected(std::move(temp.error()));
    state.temp = *temp;
    auto roots_op = quarn_async::run_blocking(
        [temp = *temp, proof = *proof] { return make_roots(temp, proof); });
    auto roots = co_await std::move(roots_op);
    if (!roots) co_return std::unexpected(std::move(roots.error()));

    auto record =
        co_await context.library.copy_for_compatibility_proof(adapter_id, roots->adapters);
    if (!record) co_return std::unexpected(std::move(record.error()));

    emit(context, AdapterProofStage::EmptyEngine);
    auto empty =
        co_await start_and_read(host, proof_manifest(*active, roots->empty), context.clock);
    if (!empty) co_return std::unexpected(std::move(empty.error()));

    emit(context, AdapterProofStage::AdapterEngine);
    auto loaded =
        co_await start_and_read(host, proof_manifest(*active, roots->adapters), context.clock);
    if (!loaded) co_return std::unexpected(std::move(loaded.error()));

    const auto& names = loaded->snapshot.adapters;
    if (names.size() != 1 || names.front().empty())
        co_return std::unexpected(error::msg(
            "The engine did not expose exactly one adapter from the temporary proof root"));
    const std::string selected = names.front();

    emit(context, AdapterProofStage::Comparison);
    auto compared =
        co_await generate_comparison(context, *active, *roots, *empty, *loaded, selected);
    if (!compared) co_return std::unexpected(std::move(compared.error()));

    emit(context, AdapterProofStage::Restoring);
    auto restored = co_await host.hot_swap(active->manifest);
    if (!restored) co_return std::unexpected(std::move(restored.error()));
    state.restored = true;

    AdapterCompatibilityProof out;
    out.proof_id = proof_id;
    out.completed_at = completed_at(context);
    out.adapter = {record->id, record->sha256, record->format};
    out.engine.executable_sha256 = std::move(*digest);
    out.engine.help = std::move(*help);
    out.engine.ordinary_engine_restored = true;
    out.empty = std::move(empty->snapshot);
    out.loaded = std::move(loaded->snapshot);
    out.selected_adapter = selected;
    out.audio = std::move(compared->audio);
    auto written =
        co_await write_proof_record(context.data_root, proof_id, quarn_json::to_value(out));
    if (!written) co_return std::unexpected(std::move(written.error()));

    emit(context, AdapterProofStage::Complete);
    co_return out;
}

bool proof_id_ok(std::string_view id) {
    return id.size() == 36 && std::all_of(id.begin(), id.end(), [](char c) {
               return quarn_json::ascii::is_hex_digit(c) || c == '-';
           });
}

} // namespace

std::expected<ActiveEngine, std::string> active_engine(const ProofHost& host) {
    const auto version = host.active_version(kEnginePackId);
    if (!version || *version != kEngineVersion)
        return std::unexpected("Engine compatibility proof requires active " +
                               std::string(kEnginePackId) + "@" + std::string(kEngineVersion));
    auto manifest = host.read_installed_manifest(kEnginePackId, kEngineVersion);
    if (!manifest) return std::unexpected(std::string(kNotExpectedPack));
    if (!manifest->executable || manifest->executable->args != kEngineArgs ||
        manifest->kind != quarn_sdk::manifest::PluginKind::Engine ||
        manifest->executable->bin != kExecutableName)
        return std::unexpected(std::string(kNotExpectedPack));
    const auto asset = std::find_if(manifest->assets.begin(), manifest->assets.end(),
                                    [](const auto& a) { return a.path == kExecutableName; });
    if (asset == manifest->assets.end() || !quarn_contract::digest::is_sha256_hex(asset->sha256) ||
        !std::isfinite(asset->bytes) || asset->bytes != std::floor(asset->bytes) ||
        asset->bytes < 0 || asset->bytes > kMaxSafeBytes)
        return std::unexpected(std::string(kNoIntegrity));
    ActiveEngine out;
    out.executable = *manifest->executable;
    out.executable_sha256 = asset->sha256;
    // A negative zero passes the range check and becomes 0.
    out.executable_bytes = static_cast<std::uint64_t>(asset->bytes);
    out.manifest = std::move(*manifest);
    return out;
}

GenerateRequest fixed_request(const EngineProps& props, std::optional<std::string> adapter) {
    GenerateRequest request;
    request.prompt = "instrumental compatibility reference, short neutral rhythm";
    request.duration_sec = 8;
    request.seed = 1857349211u;
    request.preset = "turbo-validated";
    quarn_contract::engine::GenerateConfig config;
    config.steps = props.turbo ? props.turbo->inference_steps : 8.0;
    config.guidance = props.turbo ? props.turbo->guidance_scale : 1.0;
    config.shift = props.turbo ? props.turbo->shift : 3.0;
    config.temperature = props.default_lm_temperature;
    config.adapter_scale = props.default_adapter_scale;
    config.lm_model = props.default_lm_model;
    config.synth_model = props.default_synth_model;
    config.time_signature = props.default_time_signature;
    config.adapter = std::move(adapter);
    config.lm_seed = 1285977421u;
    config.rewrite_prompt = props.default_use_cot_caption;
    config.auto_lyrics = false;
    config.solver = props.default_solver;
    request.config = std::move(config);
    return request;
}

std::expected<fs::path, AdapterError> proof_folder(const fs::path& data_root, std::string_view id) {
    if (!proof_id_ok(id)) return std::unexpected(error::msg("proof identity is invalid"));
    return data_root / "engine-compatibility" / std::string(id);
}

std::expected<fs::path, AdapterError> proof_audio_reveal_path(const fs::path& data_root,
                                                              std::string_view id) {
    auto folder = proof_folder(data_root, id);
    if (!folder) return std::unexpected(std::move(folder.error()));
    return *folder / "audio" / "A.wav";
}

boost::asio::awaitable<std::expected<void, AdapterError>>
write_proof_record(fs::path data_root, std::string id, quarn_json::Value value) {
    auto folder = proof_folder(data_root, id);
    if (!folder) co_return std::unexpected(std::move(folder.error()));
    auto op = quarn_async::run_blocking(
        [folder = std::move(*folder),
         text = quarn_json::to_string_pretty(value)]() -> std::expected<void, AdapterError> {
            // The record, kept by the profile's one document protocol: its first open sweeps
            // what a write of it that died left, and one that cannot be read is never written
            // over. A proof's outcome and figures: a larger file is none of ours.
            namespace document = quarn_storage::document;
            auto spec = document::Spec::of(folder / "proof.json", 4 << 20, "compatibility proof",
                                           "quarn_adapters::proof");
            spec.set_aside = document::SetAsideWhen::BeforeWrite;
            document::File file(std::move(spec));
            (void)file.settle(file.read(), document::Accepted{});
            auto written = file.write(text);
            if (!written) {
                const auto& e = written.error();
                if (e.kind == document::WriteError::Kind::Io)
                    return std::unexpected(error::io(e.error));
                return std::unexpected(error::msg(e.display()));
            }
            return {};
        });
    co_return co_await std::move(op);
}

boost::asio::awaitable<std::expected<ProofAudio, AdapterError>>
generate_proof_audio(ProofHost& host, GenerateRequest request, std::optional<std::string> lm_plan,
                     fs::path audio, std::string label) {
    auto generated = co_await host.generate(std::move(request), std::move(lm_plan));
    if (!generated) co_return std::unexpected(std::move(generated.error()));
    const auto path = audio / (label + ".wav");
    auto op = quarn_async::run_blocking(
        [path, &wav = generated->wav]() -> std::expected<void, AdapterError> {
            // A new file in a folder of this proof alone: nothing is ever replaced. A kept file,
            // on the device with its name before the record that names its digest is written.
            quarn_storage::UniqueFd out(
                ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
            if (!out) return std::unexpected(error::io(last_error()));
            if (auto failed = quarn_storage::write_all(
                    out.get(), std::as_bytes(std::span(wav.data(), wav.size())));
                failed)
                return std::unexpected(error::io(failed));
            if (auto synced = quarn_storage::atomic::sync_open_fd(out.get(), path); !synced)
                return std::unexpected(error::io(synced.error()));
            if (auto closed = out.close()) return std::unexpected(error::io(closed));
            if (auto synced = quarn_storage::atomic::sync_folder(path.parent_path()); !synced)
                return std::unexpected(error::io(synced.error()));
            return {};
        });
    auto written = co_await std::move(op);
    if (!written) co_return std::unexpected(std::move(written.error()));
    co_return ProofAudio{quarn_storage::hash::sha256_hex(generated->wav),
                         std::move(generated->lm_plan), std::move(label)};
}

boost::asio::awaitable<std::expected<std::optional<AdapterCompatibilityProof>, AdapterError>>
run_adapter_compatibility_proof(const RunContext& context, std::string adapter_id) {
    using Out = std::expected<std::optional<AdapterCompatibilityProof>, AdapterError>;
    auto& host = context.host;
    if (const auto confirmed = co_await host.confirm(adapter_id); !confirmed)
        co_return Out(std::nullopt);
    const std::string proof_id = quarn_storage::ids::uuid_v4();

    RunState state;
    auto outcome = co_await run_inner(context, proof_id, adapter_id, state);
    if (!outcome) {
        auto failure = quarn_contract::adapters::proof_failure_value(
            proof_id, completed_at(context), outcome.error().display(), adapter_id);
        (void)co_await write_proof_record(context.data_root, proof_id, std::move(failure));
    }

    if (state.active && !state.restored) {
        emit(context, AdapterProofStage::Restoring);
        (void)co_await host.hot_swap(state.active->manifest);
    }
    if (state.temp) {
        auto op = quarn_async::run_blocking([temp = *state.temp] {
            library::remove_tree(temp);
            return true;
        });
        co_await std::move(op);
    }
    if (state.mutation_held) co_await host.end_engine_mutation();

    if (!outcome) co_return Out(std::unexpect, std::move(outcome.error()));
    co_return Out(std::move(*outcome));
}

} // namespace quarn_adapters::proof
