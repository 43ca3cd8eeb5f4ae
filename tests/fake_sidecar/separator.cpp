#include "separator.hpp"

#include "quarn_test/wav.hpp"

#include <boost/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

namespace fake_separator {

namespace {

namespace json = boost::json;
namespace fs = std::filesystem;

struct Config {
    bool on = false;
    std::string mode = "ok";
    std::string model = "htdemucs";
    std::vector<std::string> stems{"vocals", "drums", "bass", "other"};
    std::string log;
    unsigned cancel_status = 200;
    bool hold_writing = false;
    bool hold_done = false;
};

// The stems of one job being written on a thread of their own, so that polls are answered from
// the job's state meanwhile, as a separator that works in the background answers them: a poll
// that waited for the files would outlast the Core's request limit on a busy machine.
struct Writing {
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false;      // guarded by mutex; the writer waits while held
    bool done_held = false; // guarded by mutex; the writer, its stems written, waits while held
    bool stop = false;  // guarded by mutex; a cancel asks the writer to leave the rest unwritten
    bool ended = false; // guarded by mutex
    std::string answer; // guarded by mutex; the final answer, once ended
};

struct Job {
    std::string audio;
    std::string staging;
    unsigned polls = 0;
    bool cancelled = false;
    bool finished = false;
    std::string done; // the final answer once the writer has ended
    std::shared_ptr<Writing> writing;
};

Config& config() {
    static Config c;
    return c;
}

// The writers held back by "--separator-hold-writing" until "POST /separator/release-writing".
std::vector<std::weak_ptr<Writing>>& held_writers() {
    static std::vector<std::weak_ptr<Writing>> w;
    return w;
}

// The writers held back by "--separator-hold-done" until "POST /separator/release-done".
std::vector<std::weak_ptr<Writing>>& done_writers() {
    static std::vector<std::weak_ptr<Writing>> w;
    return w;
}

std::map<std::string, Job>& jobs() {
    static std::map<std::string, Job> j;
    return j;
}

std::string decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            const std::string hex(text.substr(i + 1, 2));
            out.push_back(static_cast<char>(std::strtol(hex.c_str(), nullptr, 16)));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

std::string reply(const std::string& id, json::object members) {
    json::object o;
    o["protocolVersion"] = 2;
    o["jobId"] = id;
    for (auto& m : members)
        o[m.key()] = m.value();
    return json::serialize(o);
}

std::uint32_t u32(const std::string& b, std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}

// The source's 16-bit PCM: rate, channels and interleaved samples.
struct Pcm {
    std::uint32_t rate = 0;
    std::uint16_t channels = 0;
    std::vector<std::int16_t> samples;
    std::size_t frames() const { return channels ? samples.size() / channels : 0; }
};

std::optional<Pcm> read_pcm(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes; // in blocks, not a character at a time
    bytes << in.rdbuf();
    const std::string b = std::move(bytes).str();
    if (b.size() < 12 || b.compare(0, 4, "RIFF") != 0 || b.compare(8, 4, "WAVE") != 0)
        return std::nullopt;
    Pcm pcm;
    bool format = false;
    std::size_t at = 12;
    while (at + 8 <= b.size()) {
        const std::string id = b.substr(at, 4);
        const std::size_t size = u32(b, at + 4);
        const std::size_t body = at + 8;
        if (body + size > b.size()) return std::nullopt;
        if (id == "fmt " && size >= 16) {
            const auto tag = static_cast<unsigned char>(b[body]);
            pcm.channels = static_cast<std::uint16_t>(static_cast<unsigned char>(b[body + 2]) |
                                                      static_cast<unsigned char>(b[body + 3]) << 8);
            pcm.rate = u32(b, body + 4);
            const unsigned bits = static_cast<unsigned char>(b[body + 14]);
            if (tag != 1 || bits != 16 || pcm.channels == 0) return std::nullopt;
            format = true;
        } else if (id == "data" && format) {
            pcm.samples.resize(size / 2);
            std::memcpy(pcm.samples.data(), b.data() + body, pcm.samples.size() * 2);
            return pcm;
        }
        at = body + size + (size & 1);
    }
    return std::nullopt;
}

std::string wav(const Pcm& pcm, std::uint32_t declared_rate) {
    return quarn_test::wav::file({quarn_test::wav::kPcm, pcm.channels, declared_rate, 16},
                                 quarn_test::wav::samples(pcm.samples));
}

void write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The stem of the i-th role: the source scaled by 1/(i+2), shaped by the mode for the first.
void write_stem(const std::string& audio, const std::string& mode, const Pcm& source, std::size_t i,
                const fs::path& path) {
    Pcm stem = source;
    for (auto& s : stem.samples)
        s = static_cast<std::int16_t>(s / static_cast<int>(i + 2));
    std::uint32_t rate = stem.rate;
    if (i == 0) {
        if (mode == "symlink") {
            fs::create_symlink(audio, path);
            return;
        }
        if (mode == "directory") {
            fs::create_directory(path);
            return;
        }
        if (mode == "tiny") {
            write_file(path, std::string(44, 'x'));
            return;
        }
        if (mode == "wrong-rate") rate += 1000;
        if (mode == "three-channels") {
            Pcm three;
            three.rate = stem.rate;
            three.channels = 3;
            for (std::size_t f = 0; f < stem.frames(); ++f)
                for (int c = 0; c < 3; ++c)
                    three.samples.push_back(stem.samples[f * stem.channels]);
            stem = std::move(three);
        }
        if (mode == "long")
            stem.samples.resize(stem.samples.size() + stem.rate / 10 * stem.channels, 0);
    }
    write_file(path, wav(stem, rate));
}

std::string error_answer(const std::string& id, const std::string& message) {
    return reply(id, {{"status", "error"}, {"progress", 0.8}, {"error", message}});
}

// Writes every stem into the staging folder and gives the final answer: done, or the error
// that stopped it. Runs on the writer's thread: it reads nothing shared but the writing state.
std::string write_stems(const std::string& id, const Config& c, const std::string& audio,
                        const std::string& staging, Writing& writing) {
    auto stopped = [&writing] {
        std::lock_guard lock(writing.mutex);
        return writing.stop;
    };
    {
        std::unique_lock lock(writing.mutex);
        writing.changed.wait(lock, [&writing] { return !writing.held || writing.stop; });
        if (writing.stop) return reply(id, {{"status", "cancelled"}, {"progress", 0.9}});
    }
    auto source = read_pcm(audio);
    if (!source) return error_answer(id, "cannot read the source audio");
    json::array outputs;
    for (std::size_t i = 0; i < c.stems.size(); ++i) {
        if (stopped()) return reply(id, {{"status", "cancelled"}, {"progress", 0.9}});
        const std::string file = c.stems[i] + ".wav";
        write_stem(audio, c.mode, *source, i, fs::path(staging) / file);
        outputs.push_back(json::object{{"role", "stem." + c.stems[i]},
                                       {"path", file},
                                       {"peakDb", -6.0 - static_cast<double>(i)},
                                       {"rmsDb", -20.0 - static_cast<double>(i)}});
    }
    if (c.mode == "undeclared") write_file(fs::path(staging) / "extra.wav", "extra");
    if (c.mode == "hidden") write_file(fs::path(staging) / ".hidden", "hidden");
    {
        std::unique_lock lock(writing.mutex);
        writing.changed.wait(lock, [&writing] { return !writing.done_held || writing.stop; });
        if (writing.stop) return reply(id, {{"status", "cancelled"}, {"progress", 0.9}});
    }
    const double frames = static_cast<double>(source->frames());
    return reply(id, {{"status", "done"},
                      {"progress", 1},
                      {"stage", "done"},
                      {"backend", "cpu"},
                      {"notice", "fake separator"},
                      {"outputs", outputs},
                      {"metrics",
                       {{"sampleRate", source->rate},
                        {"frames", frames},
                        {"seconds", frames / source->rate},
                        {"residualDb", -42.5},
                        {"computeMs", 1234}}}});
}

// Starts the job's writer. The thread owns copies of all it reads; it is detached, as the
// process ends with a signal while a writer may still run.
void start_writing(const std::string& id, Job& job) {
    auto writing = std::make_shared<Writing>();
    writing->held = config().hold_writing;
    if (writing->held) held_writers().push_back(writing);
    writing->done_held = config().hold_done;
    if (writing->done_held) done_writers().push_back(writing);
    job.writing = writing;
    std::thread([writing, id, c = config(), audio = job.audio, staging = job.staging] {
        std::string answer;
        try {
            answer = write_stems(id, c, audio, staging, *writing);
        } catch (const std::exception& e) {
            answer = error_answer(id, e.what());
        }
        {
            std::lock_guard lock(writing->mutex);
            writing->answer = std::move(answer);
            writing->ended = true;
        }
        writing->changed.notify_all();
    }).detach();
}

std::string writing_state(const std::string& id) {
    return reply(
        id, {{"status", "running"}, {"progress", 0.9}, {"stage", "writing"}, {"backend", "cpu"}});
}

// Lets every writer of the list go on past the hold that `flag` names.
Answer release(std::vector<std::weak_ptr<Writing>>& writers, bool Writing::*flag) {
    std::size_t released = 0;
    for (auto& weak : writers) {
        auto writing = weak.lock();
        if (!writing) continue;
        {
            std::lock_guard lock(writing->mutex);
            (*writing).*flag = false;
        }
        writing->changed.notify_all();
        ++released;
    }
    writers.clear();
    return {200, json::serialize(json::object{{"released", released}})};
}

Answer health() {
    const auto& c = config();
    json::array stems;
    for (const auto& s : c.stems)
        stems.emplace_back(s);
    return {200, json::serialize(json::object{{"ok", true},
                                              {"protocolVersion", 2},
                                              {"model", c.model},
                                              {"stems", stems},
                                              {"backends", json::array{"gpu", "cpu"}}})};
}

Answer start(std::string_view body) {
    const auto& c = config();
    if (!c.log.empty()) {
        std::ofstream log(c.log, std::ios::app);
        log << body << '\n';
    }
    boost::system::error_code ec;
    json::value doc = json::parse(body, ec);
    const auto* o = ec ? nullptr : doc.if_object();
    if (!o || !o->contains("jobId") || !o->contains("input") || !o->contains("stagingDir"))
        return {400, R"({"error":"not a transform request"})"};
    const std::string id(o->at("jobId").as_string());
    if (c.mode == "refuse")
        return {200, reply(id, {{"accepted", false}, {"error", "separator is busy"}})};
    Job job;
    job.audio = std::string(o->at("input").at("audioPath").as_string());
    job.staging = std::string(o->at("stagingDir").as_string());
    jobs()[id] = std::move(job);
    return {200, reply(id, {{"accepted", true}})};
}

Answer poll(const std::string& id) {
    const auto& mode = config().mode;
    auto it = jobs().find(id);
    if (it == jobs().end()) return {404, R"({"error":"no such job"})"};
    Job& job = it->second;
    if (mode == "crash") std::_Exit(3);
    if (mode == "hang") return {200, "", true};
    if (mode == "lost") return {404, R"({"error":"no such job"})"};
    if (mode == "invalid-state") return {200, reply(id, {{"status", "running"}})};
    if (job.cancelled) return {200, reply(id, {{"status", "cancelled"}, {"progress", 0.5}})};
    if (!job.done.empty()) return {200, job.done};
    if (job.writing) {
        std::lock_guard lock(job.writing->mutex);
        if (!job.writing->ended) return {200, writing_state(id)};
        job.finished = true;
        job.done = job.writing->answer;
        return {200, job.done};
    }
    const unsigned n = job.polls++;
    if (mode == "fail") {
        job.finished = true;
        return {
            200,
            reply(id, {{"status", "error"}, {"progress", 0.1}, {"error", "separation failed"}})};
    }
    if (mode == "never-finish")
        return {200,
                reply(id, {{"status", "running"}, {"progress", 0.5}, {"stage", "separating"}})};
    if (n == 0) return {200, reply(id, {{"status", "queued"}, {"progress", 0}})};
    if (n == 1)
        return {200, reply(id, {{"status", "running"},
                                {"progress", 0.4},
                                {"stage", "separating"},
                                {"backend", "cpu"}})};
    if (n == 2)
        return {200, reply(id, {{"status", "running"},
                                {"progress", 0.8},
                                {"stage", "separating"},
                                {"backend", "cpu"}})};
    start_writing(id, job);
    return {200, writing_state(id)};
}

Answer cancel(const std::string& id) {
    auto it = jobs().find(id);
    if (it != jobs().end() && !it->second.finished) {
        Job& job = it->second;
        // The answer waits until the writer has left off (after the stem it is writing at most),
        // so that nothing lands in the staging folder once the Core has been told it stopped.
        if (auto writing = job.writing) {
            std::unique_lock lock(writing->mutex);
            writing->stop = true;
            writing->changed.notify_all();
            writing->changed.wait(lock, [&writing] { return writing->ended; });
        }
        job.cancelled = true;
    }
    return {config().cancel_status, reply(id, {{"cancelled", it != jobs().end()}})};
}

std::vector<std::string> split_list(const std::string& text) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at <= text.size()) {
        const auto comma = text.find(',', at);
        out.push_back(text.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
        if (comma == std::string::npos) break;
        at = comma + 1;
    }
    return out;
}

} // namespace

bool is_option(std::string_view flag) {
    return flag == "--separator" || flag == "--separator-model" || flag == "--separator-stems" ||
           flag == "--separator-log" || flag == "--separator-cancel-status" ||
           flag == "--separator-hold-writing" || flag == "--separator-hold-done";
}

bool set_option(std::string_view flag, const std::string& argument) {
    auto& c = config();
    if (flag == "--separator") {
        c.on = true;
        c.mode = argument;
    } else if (flag == "--separator-model") {
        c.model = argument;
    } else if (flag == "--separator-stems") {
        c.stems = split_list(argument);
    } else if (flag == "--separator-log") {
        c.log = argument;
    } else if (flag == "--separator-hold-writing") {
        c.hold_writing = true;
    } else if (flag == "--separator-hold-done") {
        c.hold_done = true;
    } else {
        c.cancel_status = static_cast<unsigned>(std::stoul(argument));
    }
    return true;
}

std::optional<Answer> answer(std::string_view method, std::string_view target,
                             std::string_view body) {
    const auto& c = config();
    if (!c.on) return std::nullopt;
    if (target == "/health") {
        if (c.mode == "not-v2") return std::nullopt;
        return health();
    }
    if (method == "POST" && target == "/separator/release-writing")
        return release(held_writers(), &Writing::held);
    if (method == "POST" && target == "/separator/release-done")
        return release(done_writers(), &Writing::done_held);
    if (!target.starts_with("/v2/")) return std::nullopt;
    if (method == "POST" && target == "/v2/transform") return start(body);
    constexpr std::string_view prefix = "/v2/jobs/";
    if (!target.starts_with(prefix)) return Answer{404, R"({"error":"no route"})"};
    std::string_view rest = target.substr(prefix.size());
    if (method == "POST" && rest.ends_with("/cancel"))
        return cancel(decode(rest.substr(0, rest.size() - 7)));
    if (method == "GET") return poll(decode(rest));
    return Answer{404, R"({"error":"no route"})"};
}

} // namespace fake_separator
