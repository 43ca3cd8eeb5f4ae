#include "processor.hpp"

#include <boost/json.hpp>

#include <cstdlib>
#include <fstream>
#include <map>
#include <vector>

namespace fake_processor {

namespace {

namespace json = boost::json;

struct Config {
    bool on = false;
    std::string mode = "ok";
    std::string log;
};

struct Job {
    std::vector<std::string> capabilities;
    unsigned polls = 0;
    bool cancelled = false;
    bool finished = false;
};

Config& config() {
    static Config c;
    return c;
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
    o["protocolVersion"] = 1;
    o["jobId"] = id;
    for (auto& m : members)
        o[m.key()] = m.value();
    return json::serialize(o);
}

json::value results(const Job& job, bool bpm_only, bool invalid) {
    json::array out;
    for (const auto& c : job.capabilities) {
        if (c == "bpm-detect") {
            out.push_back(json::object{{"capability", "bpm-detect"},
                                       {"value",
                                        {{"schemaVersion", 1},
                                         {"bpm", invalid ? 0.0 : 120.0},
                                         {"confidence", 0.9},
                                         {"alternatives", json::array{}}}}});
        } else if (c == "key-detect" && !bpm_only) {
            out.push_back(json::object{{"capability", "key-detect"},
                                       {"value",
                                        {{"schemaVersion", 1},
                                         {"pitchClass", "A"},
                                         {"mode", "minor"},
                                         {"confidence", nullptr},
                                         {"alternatives", json::array{}}}}});
        }
    }
    return out;
}

Answer start(std::string_view body) {
    const auto& c = config();
    if (!c.log.empty()) {
        std::ofstream log(c.log, std::ios::app);
        log << body << '\n';
    }
    if (c.mode == "start-500") return {500, R"({"accepted":true})"};
    boost::system::error_code ec;
    json::value doc = json::parse(body, ec);
    if (ec || !doc.is_object() || !doc.get_object().contains("jobId"))
        return {400, R"({"error":"not a batch request"})"};
    const std::string id(doc.at("jobId").as_string());
    if (c.mode == "refuse")
        return {
            200,
            reply(id,
                  {{"accepted", false},
                   {"error",
                    {{"code", "busy"}, {"message", "processor is busy"}, {"retryable", true}}}})};
    Job job;
    if (const auto* caps = doc.get_object().if_contains("capabilities"); caps && caps->is_array())
        for (const auto& cap : caps->get_array())
            if (cap.is_string()) job.capabilities.emplace_back(cap.get_string());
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
    if (mode == "malformed") return {200, "this is not json"};
    if (mode == "oversize")
        return {200, reply(id, {{"status", "running"},
                                {"progress", 0.5},
                                {"padding", std::string(std::size_t{2} << 20, 'x')}})};
    if (mode == "wrong-id")
        return {200, reply(id + "-other", {{"status", "running"}, {"progress", 0.1}})};
    if (job.cancelled) return {200, reply(id, {{"status", "cancelled"}, {"progress", 0.25}})};
    const unsigned n = job.polls++;
    if (mode == "fail-retryable" || mode == "fail-fatal") {
        job.finished = true;
        return {200, reply(id, {{"status", "error"},
                                {"progress", 0},
                                {"error",
                                 {{"code", "decode_failed"},
                                  {"message", "cannot read audio"},
                                  {"retryable", mode == "fail-retryable"}}}})};
    }
    if (mode == "never-finish") return {200, reply(id, {{"status", "running"}, {"progress", 0.5}})};
    if (n == 0) return {200, reply(id, {{"status", "queued"}, {"progress", 0}})};
    if (n == 1) return {200, reply(id, {{"status", "running"}, {"progress", 0.25}})};
    if (n == 2) return {200, reply(id, {{"status", "running"}, {"progress", 0.5}})};
    job.finished = true;
    return {200,
            reply(id, {{"status", "done"},
                       {"progress", 1},
                       {"results", results(job, mode == "bpm-only", mode == "invalid-results")}})};
}

Answer cancel(const std::string& id) {
    auto it = jobs().find(id);
    if (it == jobs().end())
        return {200, reply(id, {{"cancelled", false}, {"reason", "unknown-job"}})};
    if (it->second.finished)
        return {200, reply(id, {{"cancelled", false}, {"reason", "already-terminal"}})};
    it->second.cancelled = true;
    return {200, reply(id, {{"cancelled", true}})};
}

} // namespace

bool is_option(std::string_view flag) {
    return flag == "--processor" || flag == "--processor-log";
}

bool set_option(std::string_view flag, const std::string& argument) {
    if (flag == "--processor") {
        config().on = true;
        config().mode = argument;
    } else {
        config().log = argument;
    }
    return true;
}

std::optional<Answer> answer(std::string_view method, std::string_view target,
                             std::string_view body) {
    if (!config().on || !target.starts_with("/v1/")) return std::nullopt;
    if (method == "POST" && target == "/v1/process") return start(body);
    constexpr std::string_view prefix = "/v1/jobs/";
    if (!target.starts_with(prefix)) return Answer{404, R"({"error":"no route"})"};
    std::string_view rest = target.substr(prefix.size());
    if (method == "POST" && rest.ends_with("/cancel"))
        return cancel(decode(rest.substr(0, rest.size() - 7)));
    if (method == "GET") return poll(decode(rest));
    return Answer{404, R"({"error":"no route"})"};
}

} // namespace fake_processor
