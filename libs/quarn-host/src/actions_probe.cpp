#include "quarn_core/host/actions_probe.hpp"

#include "quarn_async/blocking.hpp"
#include "quarn_contract/jsstr/uri.hpp"
#include "quarn_json/ascii.hpp"
#include "quarn_json/codec.hpp"
#include "quarn_json/writer.hpp"
#include "quarn_storage/atomic/blocking.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace quarn_core::host::actions_probe {

namespace fs = std::filesystem;
using quarn_sidecar::transport::TransportRequest;

std::int64_t SystemClock::now_ms() const {
    const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    return std::max<std::int64_t>(0, since.count());
}

boost::asio::awaitable<void> SystemClock::sleep(std::chrono::milliseconds ms) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, ms);
    co_await timer.async_wait(boost::asio::use_awaitable);
}

namespace {

constexpr std::uint32_t kRate = 48'000;
constexpr std::uint16_t kChannels = 2;
constexpr std::uint16_t kBits = 16;

void put_u16(std::string& out, std::uint16_t v) {
    out.push_back(static_cast<char>(v & 0xff));
    out.push_back(static_cast<char>(v >> 8));
}
void put_u32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
std::uint32_t get_u32(std::string_view s, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | static_cast<unsigned char>(s[at + i]);
    return v;
}
std::uint16_t get_u16(std::string_view s, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(s[at]) |
                                      (static_cast<unsigned char>(s[at + 1]) << 8));
}

EngineError no_audio(std::string message) {
    return {"no_audio", std::move(message)};
}

} // namespace

std::string pcm16_stereo_wav(double seconds) {
    const auto frames = static_cast<std::uint32_t>(std::max(0.0, seconds) * kRate);
    const std::uint32_t block = kChannels * kBits / 8;
    const std::uint32_t data = frames * block;
    std::string out;
    out.reserve(44 + data);
    out += "RIFF";
    put_u32(out, 36 + data);
    out += "WAVEfmt ";
    put_u32(out, 16);
    put_u16(out, 1); // PCM
    put_u16(out, kChannels);
    put_u32(out, kRate);
    put_u32(out, kRate * block);
    put_u16(out, static_cast<std::uint16_t>(block));
    put_u16(out, kBits);
    out += "data";
    put_u32(out, data);
    for (std::uint32_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / kRate;
        const auto sample =
            static_cast<std::int16_t>(3000.0 * std::sin(2.0 * std::numbers::pi * 440.0 * t));
        for (int c = 0; c < kChannels; ++c)
            put_u16(out, static_cast<std::uint16_t>(sample));
    }
    return out;
}

std::string probe_source_wav() {
    return pcm16_stereo_wav(kSourceSec);
}

quarn_json::Value probe_request_json() {
    quarn_json::Object o;
    o["task_type"] = "repaint";
    o["repainting_start"] = kSourceSec;
    o["repainting_end"] = kSourceSec + kRequestedExtendSec;
    o["audio_duration"] = kSourceSec + kRequestedExtendSec;
    o["prompt"] = "continue the source";
    return o;
}

FormData multipart_form_data(std::span<const FormPart> parts) {
    FormData out;
    out.content_type = fmt::format("multipart/form-data; boundary={}", kBoundary);
    for (const auto& p : parts) {
        out.body +=
            fmt::format("--{}\r\nContent-Disposition: form-data; name=\"{}\"", kBoundary, p.name);
        if (p.file_name) out.body += fmt::format("; filename=\"{}\"", *p.file_name);
        out.body += fmt::format("\r\nContent-Type: {}\r\n\r\n", p.content_type);
        out.body += p.body;
        out.body += "\r\n";
    }
    out.body += fmt::format("--{}--\r\n", kBoundary);
    return out;
}

std::expected<std::string, EngineError> parse_job_id(const quarn_json::Value& reply) {
    const auto* o = reply.if_object();
    const auto* id = o ? o->if_contains("id") : nullptr;
    if (!id || !id->is_string() || id->get_string().empty())
        return std::unexpected(EngineError{"no_job_id", "response carried no job id"});
    return std::string(id->get_string());
}

bool is_terminal_failure(std::string_view status) {
    return quarn_json::ascii::iequals(status, "failed") ||
           quarn_json::ascii::iequals(status, "cancelled");
}

std::expected<CarvedWav, EngineError> carve_wav(std::string_view reply) {
    for (auto at = reply.find("RIFF"); at != std::string_view::npos;
         at = reply.find("RIFF", at + 1)) {
        const auto wav = reply.substr(at);
        if (wav.size() < 12 || wav.substr(8, 4) != "WAVE") continue;
        // The RIFF size bounds the file; a streamed file may carry a placeholder, so the bytes
        // at hand bound it too.
        const std::size_t riff_end =
            std::min<std::size_t>(wav.size(), 8 + static_cast<std::size_t>(get_u32(wav, 4)));
        std::uint32_t byte_rate = 0;
        std::size_t pos = 12;
        while (pos + 8 <= riff_end) {
            const auto id = wav.substr(pos, 4);
            const std::size_t size = get_u32(wav, pos + 4);
            const std::size_t body = pos + 8;
            if (id == "fmt " && size >= 16 && body + 16 <= riff_end) {
                byte_rate = get_u32(wav, body + 8);
                if (get_u16(wav, body + 2) == 0) byte_rate = 0;
            } else if (id == "data") {
                if (byte_rate == 0) return std::unexpected(no_audio("WAV has no usable format"));
                const std::size_t data = std::min(size, riff_end - body);
                CarvedWav out;
                out.bytes = std::string(wav.substr(0, body + data));
                out.duration_sec = static_cast<double>(data) / byte_rate;
                return out;
            }
            pos = body + size + (size & 1);
        }
        return std::unexpected(no_audio("WAV has no audio data"));
    }
    return std::unexpected(no_audio("response carried no WAV audio"));
}

fs::path FsProbeStore::evidence_path() const {
    return root_ / "engine-actions-probe.json";
}

fs::path FsProbeStore::media_path(Media media) const {
    return root_ / "engine-actions-probe" / (media == Media::Source ? "source.wav" : "result.wav");
}

std::expected<void, std::string> FsProbeStore::persist(const EngineActionsProbeEvidence& evidence,
                                                       std::string_view source,
                                                       std::string_view result) const {
    using quarn_storage::atomic::blocking::write_atomic_blocking;
    const auto failed = [](const fs::path& path, const std::error_code& e) {
        return fmt::format("{}: {}", path.string(), e.message());
    };
    std::error_code ec;
    fs::create_directories(root_ / "engine-actions-probe", ec);
    if (ec) return std::unexpected(failed(root_ / "engine-actions-probe", ec));
    if (auto w = write_atomic_blocking(media_path(Media::Source), source); !w)
        return std::unexpected(failed(media_path(Media::Source), w.error()));
    if (auto w = write_atomic_blocking(media_path(Media::Result), result); !w)
        return std::unexpected(failed(media_path(Media::Result), w.error()));
    const auto text = quarn_json::to_string_pretty(quarn_json::to_value(evidence));
    if (auto w = write_atomic_blocking(evidence_path(), text); !w)
        return std::unexpected(failed(evidence_path(), w.error()));
    return {};
}

namespace {

std::string note_for(bool passed, double output_sec) {
    if (passed)
        return "The engine returned an outpainted take of the expected length. Listen for "
               "continuity across the source boundary before building the Extend flow.";
    return fmt::format("Expected about {}s of audio, got {:.2f}s. The shipped executable did not "
                       "honor the outpaint region — do not build Extend on this engine version.",
                       kExpectedSec, output_sec);
}

} // namespace

boost::asio::awaitable<std::expected<EngineActionsProbeEvidence, EngineError>>
run_actions_probe(ActionsProbeDeps deps) {
    using Out = std::expected<EngineActionsProbeEvidence, EngineError>;
    const std::int64_t start = deps.clock->now_ms();
    const std::int64_t deadline = start + kDeadlineMs;

    // Each exchange gets a byte cap and a time limit that ends no later than the test.
    const auto bounded = [&](TransportRequest request, std::uint64_t cap) {
        const std::int64_t left = std::max<std::int64_t>(1, deadline - deps.clock->now_ms());
        const auto limit = std::min(deps.limits.exchange, std::chrono::milliseconds(left));
        return std::move(request).with_max_bytes(cap).with_timeout(limit);
    };

    const std::string source = probe_source_wav();
    const std::string request_text = quarn_json::to_string(probe_request_json());
    const FormPart parts[] = {
        {"request", std::nullopt, "application/json", request_text},
        {"audio", "probe-source.wav", "audio/wav", source},
    };
    auto form = multipart_form_data(parts);
    auto post = TransportRequest::post("/synth");
    post.header("Content-Type", form.content_type);
    post.body = std::move(form.body);
    auto posting = deps.engine.request(bounded(std::move(post), deps.limits.reply_bytes));
    auto posted = co_await std::move(posting);
    if (!posted) co_return Out(std::unexpect, EngineError::transport(posted.error()));
    if (!posted->ok())
        co_return Out(std::unexpect,
                      EngineError{"post_failed", fmt::format("/synth -> HTTP {}", posted->status)});
    auto reply = posted->json_value();
    if (!reply) co_return Out(std::unexpect, EngineError{"engine_error", reply.error().display()});
    auto job = parse_job_id(*reply);
    if (!job) co_return Out(std::unexpect, std::move(job.error()));
    const auto id = quarn_contract::jsstr::encode_uri_component(*job);

    std::string result;
    for (;;) {
        if (deps.clock->now_ms() >= deadline)
            co_return Out(std::unexpect, EngineError{"timeout", "repaint probe timed out"});
        auto result_request =
            bounded(TransportRequest::get("/job?id=" + id + "&result=1"), deps.limits.result_bytes);
        auto fetching = deps.engine.request(std::move(result_request));
        auto fetched = co_await std::move(fetching);
        if (!fetched) co_return Out(std::unexpect, EngineError::transport(fetched.error()));
        if (fetched->status == 200 && !fetched->body.empty()) {
            result = std::move(fetched->body);
            break;
        }
        auto state_request =
            bounded(TransportRequest::get("/job?id=" + id), deps.limits.reply_bytes);
        auto asking = deps.engine.request(std::move(state_request));
        auto state = co_await std::move(asking);
        if (!state) co_return Out(std::unexpect, EngineError::transport(state.error()));
        if (state->ok()) {
            auto value = state->json_value();
            const auto* o = value ? value->if_object() : nullptr;
            const auto* status = o ? o->if_contains("status") : nullptr;
            if (status && status->is_string() && is_terminal_failure(status->get_string()))
                co_return Out(std::unexpect,
                              EngineError{"probe_failed",
                                          fmt::format("repaint probe job {}",
                                                      std::string_view(status->get_string()))});
        }
        co_await deps.clock->sleep(kPollInterval);
    }

    auto wav = carve_wav(result);
    if (!wav) co_return Out(std::unexpect, std::move(wav.error()));
    const double output = wav->duration_sec;
    const bool passed = std::abs(output - kExpectedSec) <= kToleranceSec;

    EngineActionsProbeEvidence evidence;
    evidence.ran_at = start;
    evidence.engine_id = deps.engine_id;
    evidence.engine_version = deps.engine_version;
    evidence.source_sec = kSourceSec;
    evidence.requested_extend_sec = kRequestedExtendSec;
    evidence.output_sec = quarn_json::Finite::or_zero(output);
    evidence.tolerance_sec = kToleranceSec;
    evidence.elapsed_ms =
        quarn_json::Finite::or_zero(static_cast<double>(deps.clock->now_ms() - start));
    evidence.passed = passed;
    evidence.media_available = true;
    evidence.note = note_for(passed, output);

    auto store = deps.store;
    auto write = [store, evidence, source, bytes = std::move(wav->bytes)] {
        return store.persist(evidence, source, bytes);
    };
    auto stored = co_await quarn_async::run_blocking(quarn_async::blocking_pool().get_executor(),
                                                     std::move(write));
    if (!stored) co_return Out(std::unexpect, EngineError::other(std::move(stored.error())));
    co_return evidence;
}

} // namespace quarn_core::host::actions_probe
