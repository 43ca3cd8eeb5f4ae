#include "ace_engine.hpp"
#include "tone.hpp"

#include "quarn_test/wav.hpp"

#include <boost/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fake_ace {

namespace {

// Stereo 16-bit PCM at 48 kHz; `declared_extra` overstates the RIFF and data sizes.
std::string wav(double seconds, std::uint32_t declared_extra = 0) {
    const auto frames = static_cast<std::uint32_t>(std::lround(seconds * 48'000));
    const std::uint32_t data = frames * 4;
    return quarn_test::wav::file({quarn_test::wav::kPcm, 2, 48'000, 16}, std::string(data, '\0'),
                                 {36 + data + declared_extra, data + declared_extra});
}

void log(std::string_view line) {
    std::string text(line);
    text += '\n';
    [[maybe_unused]] auto n = ::write(2, text.data(), text.size());
}

std::string json_string(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string decode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size()) {
            out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

std::map<std::string, std::string> query_of(std::string_view target) {
    std::map<std::string, std::string> q;
    const auto mark = target.find('?');
    if (mark == std::string_view::npos) return q;
    std::string_view rest = target.substr(mark + 1);
    while (!rest.empty()) {
        const auto amp = rest.find('&');
        const auto pair = rest.substr(0, amp);
        const auto eq = pair.find('=');
        q[decode(pair.substr(0, eq))] =
            eq == std::string_view::npos ? "" : decode(pair.substr(eq + 1));
        if (amp == std::string_view::npos) break;
        rest.remove_prefix(amp + 1);
    }
    return q;
}

constexpr std::string_view kProps =
    R"({"models":{"lm":["acestep-5Hz-lm-1.7B"],"dit":["acestep-v15-xl-turbo","acestep-v15-turbo","acestep-v15-sft"],"embedding":["qwen3-embedding"],"vae":["vae-1"]},"adapters":["warm-tape"],"default":{"lm_model":"","synth_model":"","adapter":"","lm_temperature":0.85,"solver":"euler","timesignature":"","use_cot_caption":true,"adapter_scale":1},"presets":{"turbo":{"inference_steps":8,"guidance_scale":1,"shift":3},"sft":{"inference_steps":50,"guidance_scale":1,"shift":1}},"version":"0.1.4","extra":"ignored"})";

} // namespace

std::optional<std::string> modes_in(const std::string& folder) {
    std::ifstream in(folder + "/ace-modes");
    if (!in) return std::nullopt;
    std::string line;
    std::getline(in, line);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
        line.pop_back();
    return line.empty() ? std::string("ok") : line;
}

int help() {
    constexpr std::string_view kUsage =
        "usage: ace-server --models DIR [--host ADDR] [--port N] [--adapters DIR] "
        "[--keep-loaded]\n";
    const auto modes = modes_in(".").value_or("ok");
    const bool endless = modes.find("endless-help") != std::string::npos;
    do {
        for (std::string_view left = kUsage; !left.empty();) {
            const ssize_t n = ::write(1, left.data(), left.size());
            if (n <= 0) return 1; // the reader went away
            left.remove_prefix(static_cast<std::size_t>(n));
        }
    } while (endless);
    return 0;
}

AceEngine::AceEngine(std::string_view modes, std::string dir, std::string adapters)
    : dir_(std::move(dir)), adapters_(std::move(adapters)) {
    while (!modes.empty()) {
        const auto comma = modes.find(',');
        modes_.insert(std::string(modes.substr(0, comma)));
        if (comma == std::string_view::npos) break;
        modes.remove_prefix(comma + 1);
    }
}

// The fixed document with the adapter list of the folder, when there is one.
std::string AceEngine::props() const {
    std::string doc(kProps);
    if (adapters_.empty() && !on("two-adapters")) return doc;
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(adapters_, ec)) {
        const auto name = entry.path().filename().string();
        if (entry.is_directory(ec))
            names.push_back(name);
        else if (name.ends_with(".safetensors"))
            names.push_back(name.substr(0, name.size() - 12));
    }
    std::sort(names.begin(), names.end());
    if (on("two-adapters")) names.push_back("second-adapter");
    std::string list = "[";
    for (std::size_t i = 0; i < names.size(); ++i)
        list += (i ? "," : "") + json_string(names[i]);
    list += "]";
    const std::string fixed = R"("adapters":["warm-tape"])";
    doc.replace(doc.find(fixed), fixed.size(), "\"adapters\":" + list);
    return doc;
}

bool AceEngine::held() const {
    struct stat st {};
    return !dir_.empty() && ::stat((dir_ + "/hold").c_str(), &st) == 0;
}

namespace {

double number_in(const boost::json::object& o, std::string_view key, double fallback) {
    const auto* v = o.if_contains(key);
    if (!v) return fallback;
    if (v->is_double()) return v->get_double();
    if (v->is_int64()) return static_cast<double>(v->get_int64());
    if (v->is_uint64()) return static_cast<double>(v->get_uint64());
    return fallback;
}

// The first request object of an "/lm" body (an object) or a "/synth" body (an array of them).
boost::json::object request_of(std::string_view body) {
    boost::system::error_code ec;
    auto doc = boost::json::parse(body, ec);
    if (ec) return {};
    if (doc.is_array() && !doc.get_array().empty()) doc = doc.get_array()[0];
    return doc.is_object() ? doc.get_object() : boost::json::object{};
}

} // namespace

std::string AceEngine::start(bool synth, bool probe, std::string_view body) {
    // Ids that need percent-encoding in a query.
    const std::string id =
        std::string(synth ? "synth" : "lm") + "/" + std::to_string(next_++) + "&x";
    Job job;
    job.synth = synth;
    job.probe = probe;
    const bool audible = on("audible") && !probe;
    if (audible) {
        const auto request = request_of(body);
        if (const auto* c = request.if_contains("caption"); c && c->is_string())
            job.caption = std::string(c->get_string());
        job.seconds = number_in(request, "duration", 0);
        job.seed = static_cast<std::uint64_t>(number_in(request, "seed", 0));
        job.bpm = number_in(request, "bpm", 0);
        if (const auto* k = request.if_contains("keyscale"); k && k->is_string())
            job.keyscale = std::string(k->get_string());
        // The planner reads a tempo and a key the caption names when the request names none.
        if (!synth) {
            if (job.bpm <= 0) job.bpm = fake_tone::tempo_in(job.caption).value_or(0);
            if (job.keyscale.empty())
                if (const auto key = fake_tone::key_in(job.caption))
                    job.keyscale = fake_tone::name(*key);
        }
    }
    jobs_[id] = job;
    if (!synth && audible) {
        // The sketch as a language model would give it back: the prompt, the length and tempo.
        log("[Server] Job " + id.substr(0, id.find('&')) + " created (LM)");
        log("[LM-Phase2] N=1, CoT[0]:");
        log("caption: " + (job.caption.empty() ? std::string("Untitled") : job.caption));
        log("bpm: " + std::to_string(static_cast<int>(job.bpm > 0 ? job.bpm : 120)));
        if (!job.keyscale.empty()) log("keyscale: " + job.keyscale);
        log("duration: " + std::to_string(static_cast<int>(std::lround(job.seconds))));
        log("[LM-Phase2] max_tokens=1024");
        log("[LM-Phase2] Step 10, 1 active, 150 total codes");
        log("[Ace-LM] Total 1234ms");
    } else if (!synth) {
        log("[Server] Job " + id.substr(0, id.find('&')) + " created (LM)");
        log("[LM-Phase2] N=1, CoT[0]:");
        log("caption: A warm");
        log("  piano ballad");
        log("bpm: 72");
        log("keyscale: E minor");
        log("duration: 30");
        log("[LM-Phase2] max_tokens=1024");
        log("[LM-Phase2] Step 10, 1 active, 150 total codes");
        log("[Ace-LM] Total 1234ms");
    } else {
        log("[Server] Job " + id.substr(0, id.find('&')) + " created (1 request)");
        log("[DiT] Step 1/8 t=1.000");
        log("[DiT] Step 8/8 t=0.125");
        log("[DiT-Generate] Total: 456.5 ms");
        log("[Context] Decoded: 150 codes -> 750 frames");
        log("[VAE-Decode Batch0] Decode: 812.5 ms");
    }
    return id;
}

std::string AceEngine::result_of(const Job& job) const {
    const bool audible = on("audible") && !job.probe;
    if (!job.synth && audible) {
        boost::json::object sketch{{"audio_codes", "<|audio_code_1|><|audio_code_2|>"},
                                   {"caption", job.caption},
                                   {"duration", job.seconds}};
        if (job.bpm > 0) sketch["bpm"] = job.bpm;
        if (!job.keyscale.empty()) sketch["keyscale"] = job.keyscale;
        return boost::json::serialize(boost::json::array{sketch});
    }
    if (!job.synth)
        return R"([{"audio_codes":"<|audio_code_1|><|audio_code_2|>","caption":"A warm piano ballad","bpm":72}])";
    const std::string audio = job.probe ? wav(on("probe-short") ? 8.4 : 10.0)
                              : audible
                                  ? fake_tone::render(job.seconds > 0 ? job.seconds : 1.0, job.seed,
                                                      job.bpm, job.caption, job.keyscale)
                                  : wav(on("long") ? 60.0 : 1.0, on("short") ? 1000 : 0);
    const std::string nl = on("lf") ? "\n" : "\r\n";
    std::string out = "--ace-batch-boundary" + nl + "Content-Type: application/json" + nl + nl +
                      R"({"ok":true,"note":"the audio part follows"})" + nl;
    if (on("noaudio")) return out + "--ace-batch-boundary--" + nl;
    out += "--ace-batch-boundary" + nl + "Content-Type: audio/wav" + nl + nl + audio + nl +
           "--ace-batch-boundary--" + nl + "trailing bytes after the closing delimiter";
    return out;
}

std::optional<Reply> AceEngine::handle(std::string_view method, std::string_view target,
                                       std::string_view content_type, std::string_view body) {
    const std::string path(target.substr(0, target.find('?')));
    if (path != "/props" && path != "/lm" && path != "/synth" && path != "/job")
        return std::nullopt;
    if (!dir_.empty()) {
        const bool multipart = content_type.find("multipart/") != std::string_view::npos;
        const std::string line =
            "{\"method\":" + json_string(method) + ",\"target\":" + json_string(target) +
            ",\"body\":" + json_string(multipart ? std::string_view("<multipart>") : body) + "}\n";
        const int fd = ::open((dir_ + "/requests.jsonl").c_str(),
                              O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0) {
            [[maybe_unused]] auto n = ::write(fd, line.data(), line.size());
            ::close(fd);
        }
    }
    if (path == "/props" && method == "GET") {
        if (on("props-type")) return Reply{200, "text/plain", props()};
        if (on("props-big")) {
            std::string big = props();
            big.insert(big.size() - 1, ",\"pad\":\"" + std::string(300'000, 'x') + "\"");
            return Reply{200, "application/json", big};
        }
        if (on("props-solver")) {
            std::string doc = props();
            doc.replace(doc.find("\"solver\":\"euler\""), 16, "\"solver\":\"heun\"");
            return Reply{200, "application/json", doc};
        }
        return Reply{200, "application/json; charset=utf-8", props()};
    }
    if ((path == "/lm" || path == "/synth") && method == "POST") {
        if (path == "/lm" && on("lm500"))
            return Reply{500, "application/json", R"({"error":"boom"})"};
        const bool probe = content_type.find("multipart/") != std::string_view::npos;
        const std::string id = start(path == "/synth", probe, probe ? std::string_view{} : body);
        if (on("noid")) return Reply{200, "application/json", R"({"ok":true})"};
        return Reply{200, "application/json", "{\"id\":" + json_string(id) + "}"};
    }
    if (path == "/job") {
        auto q = query_of(target);
        auto it = jobs_.find(q["id"]);
        if (it == jobs_.end()) return Reply{404, "application/json", R"({"error":"unknown job"})"};
        Job& job = it->second;
        if (method == "POST" && q.count("cancel")) {
            job.cancelled = true;
            log("[Server] Job cancelled");
            return Reply{200, "application/json", R"({"ok":true})"};
        }
        if (q.count("result")) {
            if (job.cancelled || held() || on("hang") || on("failed") || job.polls < 1)
                return Reply{404, "application/json", R"({"error":"not ready"})"};
            return Reply{200,
                         job.synth ? "multipart/mixed; boundary=ace-batch-boundary"
                                   : "application/json",
                         result_of(job)};
        }
        ++job.polls;
        if (job.synth && on("crash")) {
            ::signal(SIGSEGV, SIG_DFL);
            ::raise(SIGSEGV);
        }
        if (job.cancelled) return Reply{200, "application/json", R"({"status":"cancelled"})"};
        if (on("failed")) return Reply{200, "application/json", R"({"status":"FAILED"})"};
        return Reply{200, "application/json", R"({"status":"running"})"};
    }
    return std::nullopt;
}

} // namespace fake_ace
