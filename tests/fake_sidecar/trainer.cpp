#include "trainer.hpp"

#include "quarn_test/safetensors.hpp"

#include <boost/json.hpp>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>

namespace fake_trainer {

namespace {

namespace json = boost::json;
namespace fs = std::filesystem;

struct Config {
    bool on = false;
    std::string mode = "ok";
    std::string fault_stage; // empty: every stage
    std::string log;
};

struct Job {
    std::string stage;
    json::object params;
    unsigned polls = 0;
    bool cancelled = false;
    std::string done; // the final answer once the work is done
};

Config& config() {
    static Config c;
    return c;
}

std::map<std::string, Job>& jobs() {
    static std::map<std::string, Job> j;
    return j;
}

void log_line(const std::string& line) {
    if (config().log.empty()) return;
    std::ofstream(config().log, std::ios::app) << line << '\n';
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

// The mode that applies to a stage.
const std::string& mode_for(const std::string& stage) {
    static const std::string ok = "ok";
    const auto& c = config();
    return c.fault_stage.empty() || c.fault_stage == stage ? c.mode : ok;
}

std::string text(const json::object& o, std::string_view key) {
    const auto* v = o.if_contains(key);
    return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

// Written beside the target and renamed over it, so a link to the old file keeps the old bytes.
void publish(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    const fs::path tmp = path.string() + ".partial";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    fs::rename(tmp, path);
}

bool is_audio(const fs::path& p) {
    const auto ext = p.extension().string();
    return ext == ".wav" || ext == ".flac" || ext == ".mp3" || ext == ".ogg";
}

// A quick scan (one given "maxTracks") stops at that many tracks and names at most that many
// skipped files, so that its answer stays small however many files the folder holds.
json::value run_scan(const json::object& params) {
    const fs::path source = text(params, "source");
    std::uint64_t limit = std::numeric_limits<std::uint64_t>::max();
    if (const auto* max = params.if_contains("maxTracks"); max && max->is_int64())
        limit = static_cast<std::uint64_t>(std::max<std::int64_t>(max->as_int64(), 0));
    std::uint64_t tracks = 0;
    json::array skipped;
    std::error_code ec;
    for (fs::directory_iterator it(source, ec), end; !ec && it != end && tracks < limit;
         it.increment(ec)) {
        if (!it->is_regular_file()) continue;
        if (is_audio(it->path()))
            ++tracks;
        else if (skipped.size() < limit)
            skipped.push_back(
                json::object{{"name", it->path().filename().string()}, {"reason", "unsupported"}});
    }
    json::object result{{"trackCount", tracks},
                        {"totalDurationSec", static_cast<double>(tracks) * 30.25},
                        {"skipped", skipped}};
    publish(fs::path(text(params, "scratch")) / "scan.json", json::serialize(result));
    return result;
}

json::value run_train(const json::object& params) {
    double rank = 16;
    if (const auto* s = params.if_contains("settings"); s && s->is_object()) {
        if (const auto* r = s->as_object().if_contains("rank"); r && r->is_number())
            rank = r->to_number<double>();
    }
    return json::object{{"tier", "fake"},
                        {"rank", rank},
                        {"optimizer", "adamw"},
                        {"precision", "fp32"},
                        {"category", text(params, "category")}};
}

json::value run_export(const json::object& params) {
    const fs::path out = fs::path(text(params, "scratch")) / "output";
    json::array files;
    json::array categories;
    if (const auto* c = params.if_contains("categories"); c && c->is_array())
        categories = c->as_array();
    const std::string seed = text(params, "name") + "/" + text(params, "consentSha256");
    for (const auto& c : categories) {
        if (!c.is_string()) continue;
        const std::string name = "adapter_" + std::string(c.as_string()) + ".safetensors";
        const char fill = static_cast<char>(std::hash<std::string>{}(seed + name) & 0x7F);
        publish(out / name, quarn_test::safetensors_bytes(32, fill));
        files.push_back(json::object{{"name", name}});
    }
    publish(out / "metadata.json",
            json::serialize(json::object{{"name", text(params, "name")},
                                         {"categories", categories},
                                         {"consentSha256", text(params, "consentSha256")},
                                         {"baseModel", "ACE-Step 1.5"}}));
    files.push_back(json::object{{"name", "metadata.json"}});
    return json::object{{"files", files}};
}

json::value run_stage(const Job& job) {
    if (job.stage == "scan") return run_scan(job.params);
    if (job.stage == "train-texture" || job.stage == "train-groove") return run_train(job.params);
    if (job.stage == "export") return run_export(job.params);
    publish(fs::path(text(job.params, "scratch")) / (job.stage + ".done"), "done");
    return json::object{};
}

Answer props() {
    return {200, json::serialize(json::object{
                     {"ok", true},
                     {"trainer", "fake"},
                     {"baseModel", "ACE-Step 1.5"},
                     {"stages", json::array{"scan", "stems", "tag", "dataset", "train-texture",
                                            "train-groove", "export"}}})};
}

Answer start(std::string_view target, std::string_view body) {
    log_line("start " + std::string(target) + " " + std::string(body));
    boost::system::error_code ec;
    json::value doc = json::parse(body, ec);
    const auto* o = ec ? nullptr : doc.if_object();
    if (!o || !o->contains("stage") || !o->contains("jobId"))
        return {400, R"({"error":"not a stage request"})"};
    Job job;
    job.stage = text(*o, "stage");
    if (const auto* p = o->if_contains("params"); p && p->is_object()) job.params = p->as_object();
    if (mode_for(job.stage) == "503") return {503, R"({"error":"the trainer is busy"})"};
    const std::string id = text(*o, "jobId");
    jobs()[id] = std::move(job);
    return {200, json::serialize(json::object{{"accepted", true}, {"jobId", id}})};
}

std::string running(double percent, std::optional<std::string> detail) {
    json::object o{{"state", "running"}, {"percent", percent}};
    if (detail) o["detail"] = *detail;
    return json::serialize(o);
}

Answer poll(std::string_view target, const std::string& id) {
    log_line("poll " + std::string(target));
    auto it = jobs().find(id);
    if (it == jobs().end()) return {404, R"({"error":"no such job"})"};
    Job& job = it->second;
    if (job.cancelled) return {200, R"({"state":"cancelled"})"};
    if (!job.done.empty()) return {200, job.done};
    const std::string& mode = mode_for(job.stage);
    const unsigned n = job.polls++;
    if (mode == "hang") return {200, "", true};
    if (mode == "non-json") return {200, "<html>trainer busy</html>"};
    if (mode == "fail") return {200, R"({"state":"failed","error":{"message":"out of memory"}})"};
    if (mode == "never-finish" || mode == "ignore-cancel") return {200, running(50, "training")};
    if (mode == "kill" && n == 1) {
        std::fflush(nullptr);
        ::kill(::getpid(), SIGKILL);
    }
    if (n == 0) return {200, running(30, job.stage + ": warming up")};
    if (n == 1) return {200, running(70, std::nullopt)};
    json::object done{{"state", "done"}, {"result", run_stage(job)}};
    job.done = json::serialize(done);
    return {200, job.done};
}

Answer cancel(std::string_view target, const std::string& id) {
    log_line("cancel " + std::string(target));
    auto it = jobs().find(id);
    if (it == jobs().end()) return {404, R"({"error":"no such job"})"};
    if (mode_for(it->second.stage) != "ignore-cancel" && it->second.done.empty())
        it->second.cancelled = true;
    return {200, R"({"cancelled":true})"};
}

} // namespace

bool is_option(std::string_view flag) {
    return flag == "--trainer" || flag == "--trainer-fault-stage" || flag == "--trainer-log";
}

bool set_option(std::string_view flag, const std::string& argument) {
    auto& c = config();
    if (flag == "--trainer") {
        c.on = true;
        c.mode = argument;
    } else if (flag == "--trainer-fault-stage") {
        c.fault_stage = argument;
    } else {
        c.log = argument;
    }
    return true;
}

std::optional<Answer> answer(std::string_view method, std::string_view target,
                             std::string_view body) {
    if (!config().on) return std::nullopt;
    if (method == "GET" && target == "/props") return props();
    if (target == "/job" || target.starts_with("/job?")) {
        if (method == "POST" && target == "/job") return start(target, body);
        const std::string_view query = target.substr(std::min(target.size(), std::size_t{5}));
        std::string id;
        bool cancelling = false;
        std::string_view rest = query;
        while (!rest.empty()) {
            const auto amp = rest.find('&');
            const std::string_view pair = rest.substr(0, amp);
            if (pair.starts_with("id=")) id = decode(pair.substr(3));
            if (pair == "cancel=1") cancelling = true;
            if (amp == std::string_view::npos) break;
            rest.remove_prefix(amp + 1);
        }
        if (method == "POST" && cancelling) return cancel(target, id);
        if (method == "GET") return poll(target, id);
        return Answer{405, R"({"error":"method not allowed"})"};
    }
    return std::nullopt;
}

} // namespace fake_trainer
