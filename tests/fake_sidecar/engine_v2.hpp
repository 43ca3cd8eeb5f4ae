#pragma once
// A fake second-generation engine inside the fake sidecar: it serves a pack's descriptor on
// "/v2/descriptor" and runs jobs posted to "/v2/jobs", writing a WAV into the job's staging
// folder: a new take is the triad of the recipe's key with clicks at its tempo (see tone.hpp); a
// repaint or an extend keeps the source's frames outside the recipe's region byte for byte and
// makes the region anew, a cover blends the source with a fresh take by its strength (all of it
// fresh for "loose"; see derived_audio.hpp).
//
//   --engine-v2 FILE        turn the engine on; FILE is the descriptor (relative to the folder
//                           the sidecar runs in)
//   --v2-live-file FILE     answer this file on "/v2/descriptor" instead (a narrower or broader
//                           descriptor)
//   --v2-live MODE          "/v2/descriptor" answers 503, an oversize body ("oversize") or text
//                           that is not JSON ("not-json")
//   --v2-fault MODE         the job's outputs go wrong: "symlink" (the mix is a link), "directory"
//                           (the mix is a folder), "sparse" (a mix of 256 MiB + 1 byte), "no-mix",
//                           "bad-preview", "never-finish" (stays running), "engine-error" (fails),
//                           "poll-hang" (job polls are never answered); or the submission goes
//                           wrong: "submit-503", "submit-null", "submit-no-id"
//   --v2-fail-seed N        only the job whose recipe has seed N fails ("no groove at this seed")
//
// Job states advance one step per poll: queued ("prepare"), running ("render"), done ("encode").
#include <optional>
#include <string>
#include <string_view>

namespace fake_engine_v2 {

struct Answer {
    unsigned status = 200;
    std::string body;
    bool hang = false; // accept the request and never answer it
};

// Takes one of the options above; `value` reads the option's argument.
template <class Value> bool take_option(std::string_view flag, Value value);

bool set_option(std::string_view flag, const std::string& argument);
bool is_option(std::string_view flag);

// The answer to a request, or none when the request is not the engine's.
std::optional<Answer> answer(std::string_view method, std::string_view target,
                             std::string_view body);

template <class Value> bool take_option(std::string_view flag, Value value) {
    if (!is_option(flag)) return false;
    return set_option(flag, value());
}

} // namespace fake_engine_v2
