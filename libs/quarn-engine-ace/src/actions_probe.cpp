#include "quarn_engine_ace/actions_probe.hpp"

#include "quarn_async/blocking.hpp"
#include "quarn_contract/jsstr/number.hpp"
#include "quarn_contract/jsstr/uri.hpp"
#include "quarn_engine_ace/protocol.hpp"
#include "quarn_json/codec.hpp"
#include "quarn_json/reader.hpp"
#include "quarn_json/writer.hpp"
#include "quarn_storage/atomic/blocking.hpp"
#include "quarn_storage/atomic/sweep_once.hpp"
#include "quarn_storage/document.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace quarn_engine_ace::actions_probe {

namespace fs = std::filesystem;
using quarn_sidecar::transport::TransportRequest;

namespace {

void put_u16(std::string& out, std::uint16_t v) {
    out.push_back(static_cast<char>(v & 0xff));
    out.push_back(static_cast<char>(v >> 8));
}
void put_u32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

} // namespace

quarn_json::Object probe_request_json() {
    quarn_json::Object o;
    o["caption"] = "warm analog synthesizer arpeggio, steady tempo, clean mix";
    o["lyrics"] = "[Instrumental]";
    o["task_type"] = "repaint";
    o["repainting_start"] = 6;
    o["repainting_end"] = 10;
    o["seed"] = 727565403;
    o["output_format"] = "wav32";
    return o;
}

std::string probe_source_wav() {
    constexpr std::uint32_t kFrames = 288'000;
    constexpr std::uint32_t kData = kFrames * 4;
    std::string out;
    out.reserve(44 + kData);
    out += "RIFF";
    put_u32(out, 36 + kData);
    out += "WAVEfmt ";
    put_u32(out, 16);
    put_u16(out, 1);
    put_u16(out, 2);
    put_u32(out, 48'000);
    put_u32(out, 192'000);
    put_u16(out, 4);
    put_u16(out, 16);
    out += "data";
    put_u32(out, kData);
    constexpr double kNotes[4] = {220, 261.63, 329.63, 440};
    for (std::uint32_t i = 0; i < kFrames; ++i) {
        const double f = kNotes[(i / 24'000) % 4];
        const double b = static_cast<double>(i % 24'000) / 24'000.0;
        const double e = (1 - 0.7 * b) * std::min(12 * b, 1.0);
        const double v =
            std::floor(std::sin(2 * std::numbers::pi * f * i / 48'000.0) * e * 0.5 * 32'767 + 0.5);
        const auto s = static_cast<std::int16_t>(std::clamp(v, -32'768.0, 32'767.0));
        put_u16(out, static_cast<std::uint16_t>(s));
        put_u16(out, static_cast<std::uint16_t>(s));
    }
    return out;
}

std::pair<std::string, std::string> multipart_form_data(std::span<const MultipartPart> parts,
                                                        std::optional<std::string_view> boundary) {
    const std::string b(boundary.value_or(kBoundary));
    std::string body;
    for (const auto& p : parts) {
        body += "--" + b + "\r\n";
        body += "Content-Disposition: form-data; name=\"" + p.field_name + "\"";
        if (p.file_name && !p.file_name->empty()) body += "; filename=\"" + *p.file_name + "\"";
        body += "\r\nContent-Type: " + p.content_type + "\r\n\r\n";
        body += p.bytes;
        body += "\r\n";
    }
    body += "--" + b + "--\r\n";
    return {"multipart/form-data; boundary=" + b, std::move(body)};
}

namespace {

namespace document = quarn_storage::document;

// The evidence, kept by the profile's one document protocol: read under its cap as a regular
// file (a few dozen members about one probe: a larger file reads as none and is never written
// over), set aside when the next probe's evidence replaces one that does not read, replaced
// durably. The two takes beside it are its kept files, replaced before it.
document::Spec evidence_spec(const fs::path& path) {
    auto spec = document::Spec::of(path, 1 << 20, "engine actions evidence",
                                   "quarn_engine_ace::actions_probe");
    spec.set_aside = document::SetAsideWhen::BeforeWrite;
    return spec;
}

// The evidence of this probe: an object naming the task and whether it passed.
document::Verdict<std::string> judge_evidence(std::string_view text) {
    auto parsed = quarn_json::parse(text);
    if (!parsed || !parsed->is_object()) return document::Unparsable{"not a JSON object"};
    const auto& o = parsed->get_object();
    const auto* task = o.if_contains("task");
    const auto* passed = o.if_contains("passed");
    if (!task || !task->is_string() || task->get_string() != "repaint-extend" || !passed ||
        !passed->is_bool())
        return document::Unparsable{"not the evidence of this probe"};
    return std::string(text);
}

} // namespace

FsProbeStore::FsProbeStore(std::filesystem::path root) : root_(std::move(root)) {
    for (const auto& file : {media_path(false), media_path(true), evidence_path()})
        quarn_storage::atomic::sweep_temporaries_once(file);
}

fs::path FsProbeStore::media_path(bool result) const {
    return root_ / "engine-actions-probe" / (result ? "result.wav" : "source.wav");
}

fs::path FsProbeStore::evidence_path() const {
    return root_ / "engine-actions-probe.json";
}

boost::asio::awaitable<std::expected<void, std::string>> atomic_write(fs::path path,
                                                                      std::string bytes) {
    auto write = [path = std::move(path),
                  bytes = std::move(bytes)]() -> std::expected<void, std::string> {
        auto w = quarn_storage::atomic::blocking::write_atomic_blocking(path, bytes);
        if (!w) return std::unexpected(path.string() + ": " + w.error().message());
        return {};
    };
    auto op = quarn_async::run_blocking(std::move(write));
    co_return co_await std::move(op);
}

boost::asio::awaitable<std::expected<void, std::string>>
FsProbeStore::persist(EngineActionsProbeEvidence evidence, std::string source, std::string result) {
    auto make = [dir = root_ / "engine-actions-probe"]() -> std::expected<void, std::string> {
        std::error_code ec;
        fs::create_directories(dir, ec);
        if (ec) return std::unexpected(dir.string() + ": " + ec.message());
        return {};
    };
    auto made_op = quarn_async::run_blocking(std::move(make));
    auto made = co_await std::move(made_op);
    if (!made) co_return made;
    auto one = atomic_write(media_path(false), std::move(source));
    if (auto w = co_await std::move(one); !w) co_return w;
    auto two = atomic_write(media_path(true), std::move(result));
    if (auto w = co_await std::move(two); !w) co_return w;
    quarn_json::WriteOptions pretty;
    pretty.indent = 2;
    auto text = quarn_json::to_string(quarn_json::to_value(evidence), pretty);
    auto record = [path = evidence_path(),
                   text = std::move(text)]() -> std::expected<void, std::string> {
        document::File file(evidence_spec(path));
        (void)file.open<std::string>(judge_evidence);
        auto w = file.write(text);
        if (!w)
            return std::unexpected(path.string() + ": " +
                                   (w.error().kind == document::WriteError::Kind::Io
                                        ? w.error().error.message()
                                        : w.error().display()));
        return {};
    };
    auto three = quarn_async::run_blocking(std::move(record));
    co_return co_await std::move(three);
}

std::optional<EngineActionsProbeEvidence> FsProbeStore::read_evidence_blocking() const {
    document::File file(evidence_spec(evidence_path()));
    auto text = file.open<std::string>(judge_evidence).doc;
    if (!text) return std::nullopt;
    auto parsed = quarn_json::parse(*text);
    if (!parsed) return std::nullopt;
    auto& o = parsed->get_object();
    const auto* media = o.if_contains("mediaAvailable");
    std::error_code ec1, ec2;
    const bool available = media && media->is_bool() && media->get_bool() &&
                           fs::exists(media_path(false), ec1) && fs::exists(media_path(true), ec2);
    o["mediaAvailable"] = available;
    auto evidence = quarn_json::from_value<EngineActionsProbeEvidence>(*parsed);
    if (!evidence) return std::nullopt;
    return std::move(*evidence);
}

boost::asio::awaitable<std::optional<EngineActionsProbeEvidence>>
FsProbeStore::read_evidence() const {
    auto read = [store = *this] { return store.read_evidence_blocking(); };
    auto op = quarn_async::run_blocking(std::move(read));
    co_return co_await std::move(op);
}

namespace {

std::string note_for(bool passed, double output_sec) {
    if (passed)
        return "The engine returned an outpainted take of the expected length. Listen for "
               "continuity across the source boundary before building the Extend flow.";
    return "Expected about 10s of audio, got " + quarn_contract::jsstr::js_to_fixed(output_sec, 2) +
           "s. The shipped executable did not honor the outpaint region — do not build Extend "
           "on this engine version.";
}

} // namespace

boost::asio::awaitable<std::expected<EngineActionsProbeEvidence, EngineError>>
run_actions_probe(ActionsProbeDeps deps) {
    using Out = std::expected<EngineActionsProbeEvidence, EngineError>;
    const std::int64_t start = deps.clock->now();
    const std::int64_t deadline = start + kDeadlineMs;
    // Each exchange gets a byte cap and a time limit that ends no later than the test.
    const auto bounded = [&](TransportRequest request, std::uint64_t cap) {
        const std::int64_t left = std::max<std::int64_t>(1, deadline - deps.clock->now());
        const auto limit = std::min(deps.limits.exchange, std::chrono::milliseconds(left));
        return std::move(request).with_max_bytes(cap).with_timeout(limit);
    };
    std::string source = probe_source_wav();
    const std::string request_text = quarn_json::to_string(quarn_json::Value(probe_request_json()));
    const MultipartPart parts[] = {
        {"request", "application/json", request_text, std::nullopt},
        {"audio", "audio/wav", source, std::string("probe-source.wav")},
    };
    auto [content_type, body] = multipart_form_data(parts);
    auto post = TransportRequest::post("/synth");
    post.header("Content-Type", content_type);
    post.body = std::move(body);
    auto sent = deps.sidecar.request(bounded(std::move(post), deps.limits.reply_bytes));
    auto posted = co_await std::move(sent);
    if (!posted) co_return Out(std::unexpect, std::move(posted.error()));
    if (!posted->ok())
        co_return Out(std::unexpect,
                      EngineError("post_failed", fmt::format("/synth -> HTTP {}", posted->status)));
    auto reply = posted->json_value();
    if (!reply) co_return Out(std::unexpect, EngineError::other(reply.error().display()));
    auto job = protocol::parse_job_id(*reply);
    if (!job) co_return Out(std::unexpect, std::move(job.error()));
    const auto id = quarn_contract::jsstr::encode_uri_component(*job);

    std::string result;
    for (;;) {
        if (deps.clock->now() >= deadline)
            co_return Out(std::unexpect, EngineError("timeout", "repaint probe timed out"));
        auto result_request =
            bounded(TransportRequest::get("/job?id=" + id + "&result=1"), deps.limits.result_bytes);
        auto fetch = deps.sidecar.request(std::move(result_request));
        auto fetched = co_await std::move(fetch);
        if (!fetched) co_return Out(std::unexpect, std::move(fetched.error()));
        if (fetched->status == 200 && !fetched->body.empty()) {
            result = std::move(fetched->body);
            break;
        }
        auto poll = deps.sidecar.request(
            bounded(TransportRequest::get("/job?id=" + id), deps.limits.reply_bytes));
        auto state = co_await std::move(poll);
        if (!state) co_return Out(std::unexpect, std::move(state.error()));
        if (state->ok()) {
            auto value = state->json_value();
            const auto* o = value ? value->if_object() : nullptr;
            const auto* status = o ? o->if_contains("status") : nullptr;
            if (status && status->is_string() &&
                protocol::is_terminal_failure(std::string_view(status->get_string())))
                co_return Out(std::unexpect,
                              EngineError("probe_failed", "repaint probe job " +
                                                              std::string(status->get_string())));
        }
        co_await deps.clock->sleep(kPollIntervalMs);
    }

    auto wav = protocol::carve_wav(result);
    if (!wav) co_return Out(std::unexpect, std::move(wav.error()));
    const double output = wav->facts.duration_sec.value();
    const bool passed = std::isfinite(output) && std::abs(output - kExpectedSec) <= kToleranceSec;

    EngineActionsProbeEvidence evidence;
    evidence.ran_at = start;
    evidence.engine_id = deps.plugin_id;
    evidence.engine_version = deps.installed_version;
    evidence.source_sec = quarn_json::Finite::or_zero(kSourceSec);
    evidence.requested_extend_sec = quarn_json::Finite::or_zero(kRequestedExtendSec);
    evidence.output_sec = quarn_json::Finite::or_zero(output);
    evidence.tolerance_sec = quarn_json::Finite::or_zero(kToleranceSec);
    evidence.elapsed_ms =
        quarn_json::Finite::or_zero(static_cast<double>(deps.clock->now() - start));
    evidence.passed = passed;
    evidence.media_available = true;
    evidence.note = note_for(passed, output);

    auto persist = deps.sink->persist(evidence, std::move(source), std::move(wav->bytes));
    auto stored = co_await std::move(persist);
    if (!stored) co_return Out(std::unexpect, EngineError::other(std::move(stored.error())));
    co_return evidence;
}

boost::asio::awaitable<std::expected<EngineActionsProbeEvidence, EngineError>>
run_actions_probe_with_lease(ActionsProbeOperationDeps& deps) {
    using Out = std::expected<EngineActionsProbeEvidence, EngineError>;
    auto begin = deps.begin_mutation();
    auto lease = co_await std::move(begin);
    if (!lease) co_return Out(std::unexpect, std::move(lease.error()));
    Out result = Out(std::unexpect, EngineError::other("No engine is installed"));
    auto id = deps.engine_id();
    if (id && !id->empty()) {
        auto version = deps.engine_version(*id);
        auto run = deps.run(*id, std::move(version));
        result = co_await std::move(run);
    }
    auto release = (*lease)->release();
    (void)co_await std::move(release);
    co_return result;
}

} // namespace quarn_engine_ace::actions_probe
