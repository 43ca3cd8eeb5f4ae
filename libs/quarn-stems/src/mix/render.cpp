#include "quarn_stems/mix/render.hpp"

#include "quarn_stems/mix/wav_io.hpp"
#include "quarn_stems/promote.hpp"

#include "quarn_json/codec.hpp"
#include "quarn_storage/confine.hpp"
#include "quarn_storage/fd.hpp"
#include "quarn_storage/hash.hpp"
#include "quarn_storage/read_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

namespace quarn_stems::mix::render {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kMissingOrTooLarge = "stem file is missing or too large";

StemError io(int error) {
    return StemError::io(std::error_code(error, std::system_category()));
}

// The stem file's bytes: a regular file of at most kMaxStemFileBytes, its last piece no link.
StemResult<std::string> read_stem(int track_fd, std::string_view set_id, std::string_view file) {
    const std::string rel = "stems/" + std::string(set_id) + "/" + std::string(file);
    auto opened = quarn_storage::confine::open_beneath(track_fd, rel, O_RDONLY | O_NONBLOCK);
    if (!opened) {
        const auto& e = opened.error();
        if (e.kind == quarn_storage::confine::ConfineError::Kind::Unsafe ||
            e.code == std::errc::too_many_symbolic_link_levels)
            return std::unexpected(StemError::msg(std::string(kMissingOrTooLarge)));
        return std::unexpected(StemError::io(e.code));
    }
    struct stat st {};
    if (::fstat(opened->get(), &st) != 0) return std::unexpected(io(errno));
    if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kMaxStemFileBytes)
        return std::unexpected(StemError::msg(std::string(kMissingOrTooLarge)));
    auto read = quarn_storage::read_whole_fd(opened->get(), kMaxStemFileBytes + 1);
    if (!read) return std::unexpected(StemError::io(read.error()));
    if (read->size() > kMaxStemFileBytes)
        return std::unexpected(StemError::msg(std::string(kMissingOrTooLarge)));
    return std::move(*read);
}

} // namespace

std::vector<StemMixChannel> effective_channels(std::span<const StemMixChannel> requested,
                                               std::span<const StemRole> file_roles) {
    std::vector<StemMixChannel> out;
    out.reserve(file_roles.size());
    for (const StemRole role : file_roles) {
        auto found = std::find_if(requested.begin(), requested.end(),
                                  [role](const StemMixChannel& c) { return c.role == role; });
        if (found != requested.end()) {
            out.push_back(*found);
        } else {
            StemMixChannel fallback;
            fallback.role = role;
            out.push_back(fallback);
        }
    }
    return out;
}

StemResult<void> write_atomic(const fs::path& path, std::span<const std::byte> bytes) {
    if (!path.has_filename()) return std::unexpected(StemError::msg("invalid mix output path"));
    const fs::path partial = path.parent_path() / ("." + path.filename().string() + ".partial");
    quarn_storage::UniqueFd out(
        ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!out) return std::unexpected(io(errno));
    auto fail = [&](int error) -> StemResult<void> {
        out.close();
        (void)::unlink(partial.c_str());
        return std::unexpected(io(error));
    };
    if (auto written = quarn_storage::write_all(out.get(), bytes)) return fail(written.value());
    if (auto closed = out.close()) return fail(closed.value());
    // The output name is the caller's fresh temporary: a file already there is never replaced.
    if (::renameat2(AT_FDCWD, partial.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0)
        return fail(errno);
    return {};
}

StemResult<StemMixRender> render_stem_mix(const fs::path& track_folder, std::string_view track_id,
                                          std::string_view set_id,
                                          std::span<const StemMixChannel> channels,
                                          const fs::path& output) {
    auto sets = promote::read_stem_sets(track_folder, track_id);
    auto set =
        std::find_if(sets.begin(), sets.end(), [set_id](const auto& s) { return s.id == set_id; });
    if (set == sets.end()) return std::unexpected(StemError::msg("unknown stem set"));

    std::vector<StemRole> roles;
    roles.reserve(set->files.size());
    for (const auto& file : set->files)
        roles.push_back(file.role);
    for (const auto& channel : channels) {
        if (std::find(roles.begin(), roles.end(), channel.role) == roles.end())
            return std::unexpected(StemError::msg(
                "stem set has no " +
                std::string(quarn_contract::sdk_types::display_name(channel.role)) + " stem"));
    }
    const auto effective = effective_channels(channels, roles);

    auto track = quarn_storage::confine::open_root(track_folder);
    if (!track) return std::unexpected(StemError::io(track.error().code));
    std::vector<std::pair<StemMixChannel, StemBuffer>> pairs;
    pairs.reserve(set->files.size());
    for (std::size_t i = 0; i < set->files.size(); ++i) {
        auto bytes = read_stem(track->get(), set->id, set->files[i].file);
        if (!bytes) return std::unexpected(std::move(bytes.error()));
        auto decoded = wav_io::decode_stem_wav(
            {reinterpret_cast<const std::byte*>(bytes->data()), bytes->size()});
        if (!decoded) return std::unexpected(StemError::msg(std::move(decoded.error())));
        pairs.emplace_back(effective[i], std::move(*decoded));
    }

    auto mixed = mix_buffers(pairs);
    if (!mixed) return std::unexpected(StemError::msg(std::move(mixed.error())));
    pairs.clear();
    if (mixed->samples.size() > kMaxMixSamples)
        return std::unexpected(StemError::msg("mix is too long for a WAV file"));

    const auto wav = wav_io::encode_wav_f32(*mixed);
    if (auto written = write_atomic(output, wav); !written)
        return std::unexpected(std::move(written.error()));

    auto digest = quarn_storage::hash::sha256_file_blocking(output);
    if (!digest) {
        const auto* failed = digest.error().io();
        return std::unexpected(failed ? StemError::io(failed->error)
                                      : StemError::msg(digest.error().display()));
    }

    quarn_json::Array listed;
    listed.reserve(effective.size());
    for (const auto& channel : effective)
        listed.push_back(quarn_json::to_value(channel));
    quarn_json::Object request;
    request.emplace("setId", quarn_json::String(set->id));
    request.emplace("channels", std::move(listed));

    StemMixRender out;
    out.path = output;
    out.sha256 = std::move(digest->digest);
    out.parent_id = std::string(track_id);
    out.operation = "stem-mix";
    out.source_sha256 = set->source_sha256;
    out.request = quarn_json::Value(std::move(request));
    out.bytes = wav.size();
    out.frames = mixed->frames();
    out.sample_rate = mixed->sample_rate;
    out.duration_sec = static_cast<double>(out.frames) /
                       (out.sample_rate == 0 ? 1.0 : static_cast<double>(out.sample_rate));
    out.peak_db = peak_db(*mixed);
    return out;
}

} // namespace quarn_stems::mix::render
