#pragma once
// The hand-off target of "track:export": one new folder for a recording program inside the
// folder the user picked, holding the mix, the newest stem set, the section markers and a
// description. The input is gathered from the library, the stem sets on disk and the track's
// section analysis; the folder itself is written by quarn_media's `write_handoff`.
#include "quarn_jobs/gesture/export_job.hpp"

#include "quarn_json/value.hpp"
#include "quarn_media/handoff.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quarn_jobs::gesture::exports::handoff {

// The folder dialog's spec: {"title":"Export hand-off folder (DAW)","filters":[],"mayCreate":true}.
quarn_json::Value spec();

// One labelled section of the track's analysis.
struct Segment {
    double start = 0;
    double end = 0;
    std::int32_t cluster = 0;
    std::uint32_t bars = 0;
};

// What the section analysis adds to a hand-off; every member may be missing.
struct AnalysisFacts {
    std::vector<Segment> segments;
    std::optional<double> bpm;      // a number above 0
    std::optional<std::string> key; // "A minor"
    std::optional<double> duration; // seconds
};

// Reads an analysis document member by member; members that do not read are left out.
AnalysisFacts analysis_facts(const quarn_json::Value& analysis);

// One marker per segment, named A1, B1, A2 ... by cluster.
std::vector<quarn_media::handoff::HandoffMarker> markers(std::span<const Segment> segments);

// The hand-off input: the mix, the newest stem set's files (none without a usable set), the
// markers, tempo and key (the track's detected facts first), duration. A reply when the library
// is missing, the audio file is unavailable, or a stem file cannot be resolved.
boost::asio::awaitable<Done<quarn_media::handoff::HandoffInput>> gather(Sources sources, Job job);

// Writes under the folder name, or the name followed by " (2)" ... " (99)" when the earlier ones
// exist; all taken gives the writer's "already exists" error for the plain name. Blocking.
quarn_media::handoff::Result<quarn_media::handoff::HandoffResult>
write_free(const std::filesystem::path& parent, quarn_media::handoff::HandoffInput input);

// "bad name \"a/b\"": the name quoted with \" \\ \t \r \n escaped and other control characters
// as \u{hex}.
std::string bad_name(std::string_view name);

// The whole hand-off: gathers, writes on the blocking pool, remembers the written folder for the
// data folder (what "track:export-reveal" shows), and answers {"folder","files","bytes"} or the
// refusal.
boost::asio::awaitable<Reply> finish(Sources sources, Job job, std::filesystem::path parent);

} // namespace quarn_jobs::gesture::exports::handoff
