#pragma once
// A fake stem separator inside the fake sidecar: it speaks stem separator protocol version 2
// ("/health", "/v2/transform", "/v2/jobs/{id}", "/v2/jobs/{id}/cancel") and writes its stems
// into the staging folder it is given: copies of the source (16-bit PCM WAV) with every sample
// scaled down by a factor of its own per stem.
//
//   --separator MODE        turn the separator on; MODE is one of
//       ok                  polls answer queued 0, running 0.4 ("separating"), running 0.8,
//                           then running 0.9 ("writing") while the stems are written on a
//                           thread of their own, then done (or the error that stopped them)
//       never-finish        polls answer running 0.5 for ever (until cancelled)
//       fail                the first poll answers the error "separation failed"
//       refuse              the start is refused with "separator is busy"
//       lost                polls answer 404
//       hang                polls are accepted and never answered
//       crash               the process exits at the first poll
//       invalid-state       polls answer a state without progress
//       not-v2              "/health" is left to the plain sidecar ({"ok":true})
//     and the misbehaviours of a finished job, which write the stems and answer done, but:
//       undeclared          also write "extra.wav", which no output names
//       hidden              also write ".hidden"
//       symlink             the first stem is a symbolic link to the source
//       directory           the first stem is a folder
//       tiny                the first stem is a file of 44 bytes
//       wrong-rate          the first stem's header declares another sample rate (+1000 Hz)
//       three-channels      the first stem has three channels
//       long                the first stem is 0.1 s longer than the source
//   --separator-model NAME  the model "/health" reports (default htdemucs)
//   --separator-stems LIST  the bare stem names, comma-separated (default vocals,drums,bass,other)
//   --separator-log FILE    append each start request's body as one line
//   --separator-cancel-status N   the status of cancel answers (default 200)
//   --separator-hold-writing      each job's writer waits, its polls answering "writing", until
//                           "POST /separator/release-writing" (or the job's cancel)
//   --separator-hold-done   each job's writer, its stems written and closed, waits before the
//                           job is done, its polls answering "writing", until
//                           "POST /separator/release-done" (or the job's cancel)
//
// A cancel of a job whose stems are being written is answered once its writer has left off.
#include <optional>
#include <string>
#include <string_view>

namespace fake_separator {

struct Answer {
    unsigned status = 200;
    std::string body;
    bool hang = false; // accept the request and never answer it
};

bool is_option(std::string_view flag);
bool set_option(std::string_view flag, const std::string& argument);

template <class Value> bool take_option(std::string_view flag, Value value) {
    if (!is_option(flag)) return false;
    if (flag == "--separator-hold-writing" || flag == "--separator-hold-done")
        return set_option(flag, {});
    return set_option(flag, value());
}

// The answer to a request, or none when the request is not the separator's. Called on one
// thread only.
std::optional<Answer> answer(std::string_view method, std::string_view target,
                             std::string_view body);

} // namespace fake_separator
