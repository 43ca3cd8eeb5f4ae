#include "quarn_core/wiring/media_join.hpp"

#include "quarn_jobs/media_render.hpp"

#include "quarn_analysis/decode.hpp"
#include "quarn_contract/unicode.hpp"
#include "quarn_json/number.hpp"
#include "quarn_stems/mix/wav_io.hpp"

#include <algorithm>
#include <cctype>

namespace quarn_core::wiring::media_join {

namespace {

using quarn_contract::join::JoinRequest;
using quarn_contract::join::JoinResult;
using quarn_core::registry::Args;
using quarn_core::registry::CallContext;
using quarn_core::registry::HandlerError;
using Reply = std::expected<JoinResult, HandlerError>;
namespace render = quarn_jobs::media_render;

HandlerError fail(std::string text) {
    return HandlerError(std::move(text));
}

// Trimmed and with ASCII letters lowered: the form a digest is compared and recorded in.
std::string normal_digest(std::string_view text) {
    std::string out(quarn_contract::unicode::trim_white_space(text));
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    });
    return out;
}

// Renders on the blocking pool and reads the file back; the file is gone afterwards.
boost::asio::awaitable<render::Outcome<std::pair<Rendered, render::Bytes>>>
render_to_bytes(render::fs::path a, render::fs::path b,
                quarn_library::render_temp::Reservation temporary,
                quarn_jobs::media_join_render::JoinParams params) {
    auto file = temporary.file;
    return render::render_into(
        std::move(temporary), [a, b, file, params] { return render_blocking(a, b, file, params); });
}

boost::asio::awaitable<Reply> call(render::Handle handle, Args args) {
    auto request = quarn_json::from_value<JoinRequest>(args.at(0));
    if (!request) co_return std::unexpected(fail(std::string(kInvalidRequest)));
    auto joining = join_to_library(std::move(handle), std::move(*request));
    co_return co_await std::move(joining);
}

} // namespace

boost::asio::awaitable<std::expected<render::fs::path, std::string>>
checked_source(render::Handle handle, std::string id, std::string expected, std::string label) {
    auto preparing = render::prepare(
        handle->library, std::move(id),
        {.unknown = "unknown track " + label, .source = false, .audio = true, .reserve = {}});
    auto prepared = co_await std::move(preparing);
    if (!prepared) co_return std::unexpected(std::move(prepared.error()));
    if (normal_digest(expected) != *prepared->digest)
        co_return std::unexpected("hash_mismatch: track " + label +
                                  " is not the file that was picked (its audio changed); pick it "
                                  "again");
    co_return std::move(*prepared->audio);
}

std::expected<Rendered, std::string>
render_blocking(const render::fs::path& a, const render::fs::path& b,
                const render::fs::path& temporary,
                const quarn_jobs::media_join_render::JoinParams& params) {
    auto decoded_a = quarn_analysis::decode::decode_file(a);
    if (!decoded_a) return std::unexpected("decode_failed: " + decoded_a.error().display());
    auto decoded_b = quarn_analysis::decode::decode_file(b);
    if (!decoded_b) return std::unexpected("decode_failed: " + decoded_b.error().display());
    auto joined = quarn_jobs::media_join_render::join(*decoded_a, *decoded_b, params);
    if (!joined) return std::unexpected(std::move(joined.error()));
    *decoded_a = {};
    *decoded_b = {};
    const Rendered rendered{joined->a_frames, joined->crossfade};
    quarn_stems::mix::StemBuffer buffer{std::move(joined->samples), joined->sample_rate,
                                        joined->channels};
    const auto bytes = quarn_stems::mix::wav_io::encode_wav_f32(buffer);
    buffer = {};
    if (auto written = render::write_new(temporary, bytes); !written)
        return std::unexpected(std::move(written.error()));
    return rendered;
}

boost::asio::awaitable<Reply> join_to_library(render::Handle handle, JoinRequest request) {
    const render::LibraryPtr library = handle->library;

    auto checking_a = checked_source(handle, request.a_track_id, request.a_sha256, "A");
    auto a = co_await std::move(checking_a);
    if (!a) co_return std::unexpected(fail(std::move(a.error())));
    auto checking_b = checked_source(handle, request.b_track_id, request.b_sha256, "B");
    auto b = co_await std::move(checking_b);
    if (!b) co_return std::unexpected(fail(std::move(b.error())));

    auto preparing = render::prepare(
        library, request.a_track_id,
        {.unknown = "unknown track A", .source = true, .audio = false, .reserve = "join"});
    auto prepared = co_await std::move(preparing);
    if (!prepared) co_return std::unexpected(fail(std::move(prepared.error())));
    const quarn_jobs::media_join_render::JoinParams params{request.a_cut_sec, request.b_len_sec,
                                                           request.crossfade_sec};
    auto rendering =
        render_to_bytes(std::move(*a), std::move(*b), std::move(*prepared->temporary), params);
    auto rendered = co_await std::move(rendering);
    if (!rendered) co_return std::unexpected(fail(std::move(rendered.error())));
    auto& [frames, bytes] = *rendered;

    auto facts = render::facts(bytes);
    if (!facts) co_return std::unexpected(fail(std::move(facts.error())));
    const double rate = facts->sample_rate_hz;
    const double seam_sec = static_cast<double>(frames.a_frames) / rate;
    const double crossfade_sec = static_cast<double>(frames.crossfade) / rate;
    const double duration_sec = facts->duration_sec;

    quarn_json::Object lineage_request;
    lineage_request.emplace("aCutSec", quarn_json::json_number(request.a_cut_sec));
    lineage_request.emplace("bTrackId", quarn_json::String(request.b_track_id));
    lineage_request.emplace("bSha256", quarn_json::String(normal_digest(request.b_sha256)));
    lineage_request.emplace("bLenSec", quarn_json::json_number(request.b_len_sec));
    lineage_request.emplace("crossfadeSec", quarn_json::json_number(crossfade_sec));
    quarn_library::lineage::TrackLineage lineage;
    lineage.parent_id = request.a_track_id;
    lineage.operation = "join";
    lineage.source_sha256 = normal_digest(request.a_sha256);
    lineage.request = quarn_json::Value(std::move(lineage_request));

    auto adding = render::add_derived(library, std::move(*prepared->source), std::move(lineage),
                                      std::move(bytes), std::move(*facts));
    auto added = co_await std::move(adding);
    if (!added) co_return std::unexpected(fail(std::move(added.error())));
    co_return JoinResult{added->id, added->file_path, seam_sec, crossfade_sec, duration_sec};
}

std::expected<void, quarn_core::registry::RegistryError>
register_from(quarn_core::registry::Registry& registry, const deps::SliceDeps& deps) {
    if (!deps.track_library) return {};
    return registry.register_serialize("media:join",
                                       [handle = deps.track_library](CallContext, Args args) {
                                           return call(handle, std::move(args));
                                       });
}

} // namespace quarn_core::wiring::media_join
