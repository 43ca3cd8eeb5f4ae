// A stdio tool plug-in for tests: speaks the JSON-lines protocol and misbehaves on request.
//
// Start-up options (from the manifest's ipc.args):
//   --hello=good|wrong-id|protocol2|silent|exit|malformed   how "hello" is answered
//   --stderr-flood                                 megabytes of standard error before anything else
//   --analyze=MODE    how "analyze" answers whatever the file: escape (report outside outDir),
//                     bare (no summary), fail-CODE (an error answer), exit (ends after two
//                     lines of standard error), hang, odd-findings (a count of 2.5)
// Verbs after hello: analyze, echo, whoami, env, fail, exit, raw, hex, pad, nolf, hang, stderr.
// The plug-in's id is read from "vexlo-plugin.json" in the working folder; its process id is
// written to "pid" there.
#include "quarn_json/reader.hpp"
#include "quarn_json/writer.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <thread>

extern char** environ;

namespace {

using quarn_json::Object;
using quarn_json::Value;

void write_out(const std::string& bytes) {
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    std::fflush(stdout);
}

void answer_ok(const std::string& id, Value result) {
    Object o;
    o.emplace("v", 1);
    o.emplace("id", quarn_json::String(id));
    o.emplace("ok", true);
    o.emplace("result", std::move(result));
    write_out(quarn_json::to_string(Value(std::move(o))) + "\n");
}

void answer_error(const std::string& id, const std::string& code, const std::string& message) {
    Object e;
    e.emplace("code", quarn_json::String(code));
    e.emplace("message", quarn_json::String(message));
    Object o;
    o.emplace("v", 1);
    o.emplace("id", quarn_json::String(id));
    o.emplace("ok", false);
    o.emplace("error", std::move(e));
    write_out(quarn_json::to_string(Value(std::move(o))) + "\n");
}

[[noreturn]] void hang() {
    for (;;)
        std::this_thread::sleep_for(std::chrono::hours(1));
}

std::string text_arg(const Object& args, const char* name) {
    const auto* v = args.if_contains(name);
    return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

std::uint64_t number_arg(const Object& args, const char* name) {
    const auto* v = args.if_contains(name);
    return v && v->is_uint64()
               ? v->get_uint64()
               : (v && v->is_int64() ? static_cast<std::uint64_t>(v->get_int64()) : 0);
}

} // namespace

int main(int argc, char** argv) {
    std::string hello_mode = "good";
    std::string analyze_mode;
    bool flood = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a.starts_with("--hello=")) hello_mode = a.substr(8);
        if (a.starts_with("--analyze=")) analyze_mode = a.substr(10);
        if (a == "--stderr-flood") flood = true;
    }
    std::ifstream manifest_file("vexlo-plugin.json");
    const std::string manifest_text{std::istreambuf_iterator<char>(manifest_file),
                                    std::istreambuf_iterator<char>()};
    auto manifest = quarn_json::parse(manifest_text);
    const std::string my_id =
        manifest && manifest->is_object() && manifest->get_object().contains("id")
            ? std::string(manifest->get_object().at("id").get_string())
            : "unknown";
    std::ofstream("pid") << ::getpid() << "\n";

    if (flood) {
        const std::string line(300, 'e');
        for (int i = 0; i < 70000; ++i)
            std::fprintf(stderr, "flood %d %s\n", i, line.c_str());
        const std::string endless(5'000'000, 'x'); // one line far over the cut
        std::fprintf(stderr, "%s\n", endless.c_str());
        std::fprintf(stderr, "last line\n");
        std::fflush(stderr);
    }

    std::string line;
    while (std::getline(std::cin, line)) {
        auto request = quarn_json::parse(line);
        if (!request || !request->is_object()) return 2;
        const Object& r = request->get_object();
        const std::string id(r.at("id").get_string());
        const std::string verb(r.at("verb").get_string());
        const Object args =
            r.contains("args") && r.at("args").is_object() ? r.at("args").get_object() : Object{};

        if (verb == "hello") {
            if (hello_mode == "silent") hang();
            if (hello_mode == "exit") {
                std::fprintf(stderr, "starting up\nmissing model files\n");
                std::fflush(stderr);
                return 3;
            }
            if (hello_mode == "malformed") {
                Object h;
                h.emplace("plugin_id", quarn_json::String(my_id));
                h.emplace("version", "0.3.0");
                h.emplace("protocol", "1"); // a string where a number belongs
                answer_ok(id, Value(std::move(h)));
                continue;
            }
            Object h;
            h.emplace("plugin_id",
                      quarn_json::String(hello_mode == "wrong-id" ? "vx.other" : my_id));
            h.emplace("version", "0.3.0");
            h.emplace("protocol", hello_mode == "protocol2" ? 2 : 1);
            quarn_json::Array verbs;
            verbs.emplace_back("analyze");
            h.emplace("verbs", std::move(verbs));
            answer_ok(id, Value(std::move(h)));
        } else if (verb == "analyze") {
            const std::string out = text_arg(args, "outDir");
            std::string file = text_arg(args, "file");
            if (analyze_mode == "hang") hang();
            if (analyze_mode.starts_with("fail-")) {
                answer_error(id, analyze_mode.substr(5), "cannot analyze " + file);
                continue;
            }
            if (analyze_mode == "exit") {
                std::fprintf(stderr, "reading %s\ndecoder gave up\n", file.c_str());
                std::fflush(stderr);
                return 5;
            }
            if (analyze_mode == "escape") file += "escape";
            if (analyze_mode == "bare") file += "bare";
            if (analyze_mode == "odd-findings") file += "odd-findings";
            std::error_code made;
            std::filesystem::create_directories(out, made); // a plug-in makes its own out folder
            std::ofstream(out + "/report.json") << "{}";
            std::ofstream(out + "/report.md") << "# report";
            Object result;
            result.emplace("attachment_kind", "loudness");
            std::string json_path = out + "/report.json";
            std::string md_path = out + "/report.md";
            if (file.ends_with("escape")) json_path = out + "/../x.json";
            if (file.ends_with("sibling")) json_path = out + "2/x.json";
            if (file.ends_with("relative")) json_path = "report.json";
            if (file.ends_with("dotted-name")) md_path = out + "/notes..md";
            result.emplace("report_json", quarn_json::String(json_path));
            if (!file.ends_with("no-markdown"))
                result.emplace("report_md", quarn_json::String(md_path));
            Object summary;
            summary.emplace("integrated_lufs", -14.25);
            summary.emplace("findings", 3);
            summary.emplace("key", nullptr);
            if (file.ends_with("odd-findings")) summary["findings"] = 2.5;
            if (!file.ends_with("bare")) result.emplace("summary", std::move(summary));
            answer_ok(id, Value(std::move(result)));
        } else if (verb == "echo") {
            answer_ok(id, Value(args));
        } else if (verb == "whoami") {
            answer_ok(id, quarn_json::String(id));
        } else if (verb == "env") {
            Object env;
            for (char** e = environ; *e != nullptr; ++e) {
                const std::string kv = *e;
                const auto eq = kv.find('=');
                env.emplace(kv.substr(0, eq), quarn_json::String(kv.substr(eq + 1)));
            }
            answer_ok(id, Value(std::move(env)));
        } else if (verb == "fail") {
            answer_error(id, text_arg(args, "code"), text_arg(args, "message"));
        } else if (verb == "exit") {
            for (std::uint64_t i = 0; i < number_arg(args, "lines"); ++i)
                std::fprintf(stderr, "line %llu %s\n", static_cast<unsigned long long>(i),
                             text_arg(args, "fill").c_str());
            std::fflush(stderr);
            return 4;
        } else if (verb == "raw") {
            write_out(text_arg(args, "text"));
        } else if (verb == "hex") {
            // Bytes JSON cannot carry (invalid UTF-8), given as hexadecimal.
            const std::string hex = text_arg(args, "hex");
            std::string bytes;
            for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
                bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
            write_out(bytes);
        } else if (verb == "pad") {
            // A response line of exactly `bytes` bytes, line feed included.
            const std::string head = R"({"v":1,"id":")" + id + R"(","ok":true,"result":")";
            const std::string tail = "\"}\n";
            const std::uint64_t bytes = number_arg(args, "bytes");
            write_out(head + std::string(bytes - head.size() - tail.size(), 'p') + tail);
        } else if (verb == "nolf") {
            write_out(std::string(number_arg(args, "bytes"), 'n'));
            hang();
        } else if (verb == "hang") {
            hang();
        } else if (verb == "stderr") {
            for (std::uint64_t i = 0; i < number_arg(args, "lines"); ++i)
                std::fprintf(stderr, "%s %llu\r\n", text_arg(args, "fill").c_str(),
                             static_cast<unsigned long long>(i));
            std::fflush(stderr);
            answer_ok(id, Value(true));
        } else {
            answer_error(id, "unknown_verb", "no verb " + verb);
        }
    }
    return 0;
}
