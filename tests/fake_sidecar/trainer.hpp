#pragma once
// A fake style trainer inside the fake sidecar: it speaks the training sidecar's job protocol
// ("/props", "POST /job", "GET /job?id=", "POST /job?id=&cancel=1"). Each stage answers running
// twice (30 % "<stage>: warming up", then 70 % without a detail), does its work and answers done
// with the stage's result. Its files are written to a temporary beside them and renamed into
// place, never rewritten in place:
//   scan      counts the audio files (.wav .flac .mp3 .ogg) of "source"; the others are skipped;
//             30.25 s a track; with "maxTracks", at most that many tracks and skipped files;
//             writes "<scratch>/scan.json"
//   stems, tag, dataset   write "<scratch>/<stage>.done"
//   train-*   answers the resolved profile ("tier" "fake", "rank" from settings or 16)
//   export    writes "<scratch>/output/adapter_<category>.safetensors" (a tiny valid
//             safetensors file whose bytes follow the name and the consent digest) per category,
//             and "metadata.json"; lists all of them as "files"
//
//   --trainer MODE           turn the trainer on; MODE is one of
//       ok                   as above
//       hang                 polls are accepted and never answered
//       503                  the start is answered 503 {"error":"the trainer is busy"}
//       non-json             polls answer 200 with a body that is not JSON
//       kill                 the second poll of a stage kills the process with SIGKILL
//       fail                 the first poll answers failed {"error":{"message":"out of memory"}}
//       never-finish         polls answer running 50 % for ever (a cancel still ends it)
//       ignore-cancel        as never-finish, and cancels are answered but change nothing
//   --trainer-fault-stage S  the mode's fault applies to stage S only; the others run as "ok"
//   --trainer-log FILE       append one line per request: "start <target> <body>",
//                            "poll <target>", "cancel <target>"
#include <optional>
#include <string>
#include <string_view>

namespace fake_trainer {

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

// The answer to a request, or none when the request is not the trainer's.
std::optional<Answer> answer(std::string_view method, std::string_view target,
                             std::string_view body);

} // namespace fake_trainer
