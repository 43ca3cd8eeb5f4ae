#pragma once
// A fake processor plug-in inside the fake sidecar: it speaks processor protocol version 1
// ("/v1/process", "/v1/jobs/{id}", "/v1/jobs/{id}/cancel") and can be driven into every reply
// the Core must survive.
//
//   --processor MODE        turn the processor on; MODE is one of
//       ok                  polls answer queued 0, running 0.25, running 0.5, then done with one
//                           result per requested capability (120 BPM, A minor)
//       bpm-only            as ok, but done carries only the BPM result
//       invalid-results     done with a BPM of 0
//       fail-retryable      the first poll reports the error decode_failed, retryable
//       fail-fatal          the same, not retryable
//       refuse              the start is refused with the error busy, retryable
//       start-500           the start answers HTTP 500
//       malformed           polls answer text that is not JSON
//       oversize            polls answer a JSON object of 2 MiB
//       wrong-id            polls answer for another job id
//       never-finish        polls answer running 0.5 for ever
//       hang                polls are accepted and never answered
//       crash               the process exits at the first poll
//   --processor-log FILE    append each start request's body as one line
//
// A cancelled job answers cancelled from then on; cancelling an unknown job answers
// "unknown-job", a finished one "already-terminal".
#include <optional>
#include <string>
#include <string_view>

namespace fake_processor {

struct Answer {
    unsigned status = 200;
    std::string body;
    bool hang = false; // accept the request and never answer it
};

bool is_option(std::string_view flag);
bool set_option(std::string_view flag, const std::string& argument);

template <class Value> bool take_option(std::string_view flag, Value value) {
    if (!is_option(flag)) return false;
    return set_option(flag, value());
}

// The answer to a request, or none when the request is not the processor's.
std::optional<Answer> answer(std::string_view method, std::string_view target,
                             std::string_view body);

} // namespace fake_processor
