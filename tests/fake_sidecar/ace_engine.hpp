#pragma once
// The fake sidecar's first-generation engine mode: "/props", the two-phase job protocol
// ("/lm", "/synth", "/job"), the actions probe's multipart repaint, the log lines the driver's
// progress patterns read, and the faults a driver must survive.
//
//   --ace MODES    comma-separated; "ok" or any of:
//                  lm500 (POST "/lm" answers 500), noid (start answers carry no id), failed
//                  (job status "FAILED"), hang (jobs never finish), crash (SIGSEGV at the first
//                  status poll of a synthesis job), noaudio (the synthesis result has no audio
//                  part), short (the WAV's RIFF header declares more bytes than are sent), lf
//                  (the multipart result uses bare line feeds), props-type (text/plain),
//                  props-big (an oversize document), props-solver (an unknown default solver),
//                  probe-short (the repaint result is 8.4 s long instead of 10), long (takes
//                  are 60 s long instead of 1, for tests that play one and pause it: however
//                  slowly the machine runs the steps between, playing does not reach the end
//                  first), audible
//                  (takes last the duration asked and sound the key and tempo asked, else
//                  those the prompt names, else a key from the seed and the prompt; see
//                  tone.hpp; the sketch's caption is the prompt, and it keeps the tempo and key
//                  asked or named),
//                  two-adapters (the adapter list names one adapter more than the folder holds),
//                  endless-help (--help writes without end)
//   --models DIR   the engine's model folder, as a signed pack's arguments give it: turns the
//                  engine on, with the modes in DIR/"ace-modes" when that file exists ("ok"
//                  otherwise); --host and --keep-loaded are accepted beside it
//   --adapters DIR the adapter folder: "/props" lists what it holds (a ".safetensors" file by
//                  its name without the extension, a folder by its name); without it the list
//                  is one fixed name
//   --help         a short usage text on standard output, exit 0; with endless-help in
//                  "ace-modes" of the working folder, the text repeats until the reader goes
//   --ace-dir DIR  "requests.jsonl" there gets one line per engine request (method, target,
//                  body unless it is multipart); while the file "hold" exists there, no job
//                  yields its result
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace fake_ace {

struct Reply {
    unsigned status = 200;
    std::string content_type = "application/json";
    std::string body;
};

// The modes written in "ace-modes" of a folder (one line, like --ace); none without the file.
std::optional<std::string> modes_in(const std::string& folder);

// Answers --help the way the modes in the working folder say; returns the exit code.
int help();

class AceEngine {
public:
    AceEngine(std::string_view modes, std::string dir, std::string adapters = {});
    // The answer of an engine route; none for a target the engine does not serve.
    std::optional<Reply> handle(std::string_view method, std::string_view target,
                                std::string_view content_type, std::string_view body);

private:
    struct Job {
        bool synth = false;
        bool probe = false;
        int polls = 0;
        bool cancelled = false;
        // What an audible take is made of, from the request.
        std::string caption;
        double seconds = 0;
        std::uint64_t seed = 0;
        double bpm = 0;
        std::string keyscale;
    };
    bool on(std::string_view mode) const { return modes_.count(std::string(mode)) > 0; }
    std::string start(bool synth, bool probe, std::string_view body);
    bool held() const;
    std::string result_of(const Job& job) const;
    std::string props() const;

    std::set<std::string> modes_;
    std::string dir_;
    std::string adapters_;
    std::map<std::string, Job> jobs_;
    int next_ = 1;
};

} // namespace fake_ace
