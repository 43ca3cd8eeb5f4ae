#include "engine_v2.hpp"
#include "derived_audio.hpp"
#include "tone.hpp"

#include <boost/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace fake_engine_v2 {

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

struct Config {
    bool on = false;
    std::string descriptor;
    std::string live_file;
    std::string live_mode;
    std::string fault;
    std::optional<std::uint64_t> fail_seed;
};

Config& config() {
    static Config c;
    return c;
}

struct Job {
    std::string status = "queued";
    int polls = 0;
    bool cancelled = false;
    json::array outputs;
    std::optional<std::string> failure;
};

std::map<std::string, Job>& jobs() {
    static std::map<std::string, Job> j;
    return j;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return std::move(out).str();
}

void write(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

json::object output(std::string_view role, std::string_view path) {
    return json::object{{"role", role}, {"path", path}};
}

std::string decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            out.push_back(
                static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

double number_at(const json::value* v, double fallback) {
    if (!v) return fallback;
    if (v->is_double()) return v->get_double();
    if (v->is_int64()) return static_cast<double>(v->get_int64());
    if (v->is_uint64()) return static_cast<double>(v->get_uint64());
    return fallback;
}

// The section a derived take makes anew: the recipe's one region.
std::optional<fake_derived::Section> section_of(const json::object& recipe) {
    const auto* regions = recipe.if_contains("regions");
    if (!regions || !regions->is_array() || regions->get_array().empty() ||
        !regions->get_array()[0].is_object())
        return std::nullopt;
    const auto& region = regions->get_array()[0].get_object();
    return fake_derived::Section{number_at(region.if_contains("startSec"), 0),
                                 number_at(region.if_contains("endSec"), 0)};
}

// A cover, an extend or a repaint of `source` (or, for another operation, a fresh take), or why
// it cannot be made.
std::expected<std::string, std::string> derived(const std::string& operation,
                                                const json::object& recipe,
                                                const std::string& source, double seconds,
                                                const fake_tone::Voice& voice) {
    if (source.size() < 44 || source.compare(0, 4, "RIFF") != 0)
        return std::unexpected(std::string("source audio missing"));
    if (operation == "music.cover") {
        double strength = 0.5;
        bool loose = false;
        if (const auto* a = recipe.if_contains("advanced"); a && a->is_object()) {
            strength = number_at(a->get_object().if_contains("strength"), strength);
            const auto* l = a->get_object().if_contains("loose");
            loose = l && l->is_bool() && l->get_bool();
        }
        // "New take on it" keeps nothing of the source.
        return fake_derived::covered(source, seconds, loose ? 1.0 : strength, voice);
    }
    if (operation == "music.extend" || operation == "music.inpaint") {
        const auto section = section_of(recipe);
        if (!section) return std::unexpected(std::string("the recipe names no section"));
        return fake_derived::replaced(source, *section, voice);
    }
    // Any other operation on a source: a fresh take of the length asked.
    return fake_tone::render(voice, seconds);
}

Answer submit(std::string_view body) {
    const auto& mode = config().fault;
    if (mode == "submit-503") return {503, R"({"error":"busy"})"};
    if (mode == "submit-null") return {200, "null"};
    if (mode == "submit-no-id") return {200, R"({"jobId":""})"};
    boost::system::error_code ec;
    json::value doc = json::parse(body, ec);
    if (ec || !doc.is_object()) return {400, R"({"error":"not json"})"};
    const auto& o = doc.get_object();
    const auto* recipe = o.if_contains("recipe");
    const auto* staging = o.if_contains("staging");
    if (!recipe || !recipe->is_object() || !staging || !staging->is_string())
        return {400, R"({"error":"recipe and staging required"})"};
    const auto& r = recipe->get_object();
    const fs::path dir(std::string(staging->get_string()));
    static int next = 0;
    // A space and a slash, so the Core must encode the id in its paths.
    const std::string id = "job " + std::to_string(++next) + "/x";
    Job job;
    const std::string operation =
        r.if_contains("operation") ? std::string(r.at("operation").as_string()) : "";
    const double seconds = number_at(r.if_contains("targetDurationSec"), 2);
    const auto seed = static_cast<std::uint64_t>(number_at(r.if_contains("seed"), 0));
    double bpm = 0;
    std::string keyscale;
    if (const auto* common = r.if_contains("common"); common && common->is_object()) {
        bpm = number_at(common->get_object().if_contains("bpm"), 0);
        if (const auto* k = common->get_object().if_contains("keyscale"); k && k->is_string())
            keyscale = std::string(k->get_string());
    }
    std::string prompt;
    if (const auto* p = r.if_contains("prompt"); p && p->is_string())
        prompt = std::string(p->get_string());
    const fake_tone::Voice voice = fake_tone::voice(seed, prompt, keyscale, bpm);
    std::string audio;
    if (operation == "music.generate" || operation == "audio.loop") {
        audio = fake_tone::render(voice, seconds);
    } else {
        // A derived take is made from its source, which it reads from the staging folder.
        const auto* inputs = o.if_contains("inputs");
        std::string source;
        if (inputs && inputs->is_array() && !inputs->get_array().empty())
            if (const auto* p = inputs->get_array()[0].get_object().if_contains("path"))
                source = read_file(std::string(p->as_string()));
        auto made = derived(operation, r, source, seconds, voice);
        if (made)
            audio = std::move(*made);
        else
            job.failure = made.error();
    }
    const auto& fault = config().fault;
    if (fault == "symlink") {
        write(dir / "real.wav", audio);
        fs::create_symlink("real.wav", dir / "mix.wav");
    } else if (fault == "directory") {
        fs::create_directories(dir / "mix.wav");
    } else if (fault == "sparse") {
        const int fd = ::open((dir / "mix.wav").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
            (void)::ftruncate(fd, 268435457);
            ::close(fd);
        }
    } else if (fault != "no-mix") {
        write(dir / "mix.wav", audio);
    }
    if (fault != "no-mix") job.outputs.push_back(output("mix", "mix.wav"));
    const bool preview_declared = operation == "music.generate" || operation == "music.cover";
    if (preview_declared || fault == "no-mix") {
        write(dir / "preview.wav", fault == "bad-preview" ? std::string("not a wave file")
                                                          : fake_tone::render(voice, 1));
        job.outputs.push_back(output("preview", "preview.wav"));
    }
    if (fault == "engine-error") job.failure = "out of memory";
    if (config().fail_seed == seed) job.failure = "no groove at this seed";
    jobs()[id] = std::move(job);
    return {200, json::serialize(json::object{{"jobId", id}})};
}

Answer state(const std::string& id) {
    auto it = jobs().find(id);
    if (it == jobs().end()) return {404, R"({"error":"no such job"})"};
    Job& job = it->second;
    if (config().fault == "poll-hang") return {200, "", true};
    ++job.polls;
    json::object s{{"protocolVersion", 2}, {"jobId", id}};
    if (job.cancelled) {
        s["status"] = "cancelled";
        s["progress"] = 0.5;
    } else if (job.failure && job.polls >= 2) {
        s["status"] = "error";
        s["progress"] = 0.5;
        s["error"] =
            json::object{{"code", job.failure == "out of memory" ? "gpu_oom" : "bad_source"},
                         {"message", *job.failure}};
    } else if (job.polls == 1) {
        s["status"] = "queued";
        s["progress"] = 0.1;
        s["phase"] = "prepare";
    } else if (job.polls == 2 || config().fault == "never-finish") {
        s["status"] = "running";
        s["progress"] = 0.5;
        s["phase"] = "render";
    } else {
        s["status"] = "done";
        s["progress"] = 1;
        s["phase"] = "encode";
        s["outputs"] = job.outputs;
    }
    return {200, json::serialize(s)};
}

Answer descriptor() {
    const auto& c = config();
    if (c.live_mode == "503") return {503, R"({"error":"warming up"})"};
    if (c.live_mode == "oversize") return {200, std::string(200000, ' ') + "{}"};
    if (c.live_mode == "not-json") return {200, "descriptor coming soon"};
    return {200, read_file(c.live_file.empty() ? c.descriptor : c.live_file)};
}

} // namespace

bool is_option(std::string_view flag) {
    return flag == "--engine-v2" || flag == "--v2-live-file" || flag == "--v2-live" ||
           flag == "--v2-fault" || flag == "--v2-fail-seed";
}

bool set_option(std::string_view flag, const std::string& argument) {
    auto& c = config();
    if (flag == "--engine-v2") {
        c.on = true;
        c.descriptor = argument;
    } else if (flag == "--v2-live-file") {
        c.live_file = argument;
    } else if (flag == "--v2-live") {
        c.live_mode = argument;
    } else if (flag == "--v2-fault") {
        c.fault = argument;
    } else if (flag == "--v2-fail-seed") {
        c.fail_seed = std::stoull(argument);
    }
    return true;
}

std::optional<Answer> answer(std::string_view method, std::string_view target,
                             std::string_view body) {
    if (!config().on || !target.starts_with("/v2/")) return std::nullopt;
    if (method == "GET" && target == "/v2/descriptor") return descriptor();
    if (method == "POST" && target == "/v2/jobs") return submit(body);
    constexpr std::string_view prefix = "/v2/jobs/";
    if (!target.starts_with(prefix)) return Answer{404, R"({"error":"no route"})"};
    std::string_view rest = target.substr(prefix.size());
    if (method == "POST" && rest.ends_with("/cancel")) {
        const std::string id = decode(rest.substr(0, rest.size() - 7));
        auto it = jobs().find(id);
        if (it == jobs().end()) return Answer{404, R"({"error":"no such job"})"};
        it->second.cancelled = true;
        return Answer{200, R"({"ok":true})"};
    }
    if (method == "GET") return state(decode(rest));
    return Answer{405, R"({"error":"method"})"};
}

} // namespace fake_engine_v2
