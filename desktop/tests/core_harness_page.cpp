#include "core_harness_page.hpp"

#include "quarn_desktop_lib/listen_gate.hpp"

#include "quarn_json/reader.hpp"
#include "quarn_json/writer.hpp"
#include "quarn_storage/read_file.hpp"

#include <stdexcept>

namespace core_harness {

namespace fs = std::filesystem;

namespace {

std::string content_type(const fs::path& file) {
    const auto ext = file.extension().string();
    if (ext == ".html") return "text/html; charset=utf-8";
    if (ext == ".js" || ext == ".mjs") return "text/javascript; charset=utf-8";
    if (ext == ".css") return "text/css; charset=utf-8";
    if (ext == ".svg") return "image/svg+xml";
    if (ext == ".png") return "image/png";
    if (ext == ".json") return "application/json";
    if (ext == ".woff2") return "font/woff2";
    return "application/octet-stream";
}

} // namespace

std::string program_csp() {
    auto text = quarn_storage::read_whole_file(QUARN_WEVO_CONF);
    if (!text) throw std::runtime_error("cannot read the shell configuration");
    auto conf = quarn_json::parse(*text);
    if (!conf) throw std::runtime_error("the shell configuration is not JSON");
    return std::string(conf->at_pointer("/app/security/csp").as_string());
}

StubReply run_gesture(vexlo_shell::gesture::GestureService& service,
                      vexlo_shell::gesture::spec::GesturePerformer& user, const StubRequest& r) {
    StubReply reply;
    reply.headers.emplace_back("content-type", "application/json");
    auto body = quarn_json::parse(r.body);
    const auto* o = body ? body->if_object() : nullptr;
    const auto* channel = o ? o->if_contains("channel") : nullptr;
    const auto* args = o ? o->if_contains("args") : nullptr;
    if (r.method != "POST" || !channel || !channel->is_string() || !args || !args->is_array()) {
        reply.status = 400;
        return reply;
    }
    auto ran = service.run(user, std::string(channel->get_string()), args->get_array());
    reply.body = quarn_json::to_string(ran.envelope);
    return reply;
}

StubReply run_command(const StubRequest& r) {
    StubReply reply;
    reply.headers.emplace_back("content-type", "application/json");
    auto body = quarn_json::parse(r.body);
    const auto* o = body ? body->if_object() : nullptr;
    const auto* command = o ? o->if_contains("command") : nullptr;
    const auto* args = o ? o->if_contains("args") : nullptr;
    const auto* row = args && args->is_object() ? args->get_object().if_contains("row") : nullptr;
    if (r.method != "POST" || !command || !command->is_string()) {
        reply.status = 400;
        return reply;
    }
    if (command->get_string() != "listen_gate_record" || !row || !row->is_string()) {
        reply.status = 404;
        return reply;
    }
    auto recorded = quarn_desktop_lib::listen_gate::record(row->get_string());
    quarn_json::Object answer;
    answer.emplace("ok", recorded.has_value());
    if (recorded)
        answer.emplace("data", *recorded);
    else
        answer.emplace("error", recorded.error());
    reply.body = quarn_json::to_string(quarn_json::Value(std::move(answer)));
    return reply;
}

StubReply serve_file(const fs::path& dist, const std::string& csp, const std::string& init,
                     const StubRequest& r) {
    StubReply reply;
    reply.headers.emplace_back("cache-control", "no-store");
    std::string path = r.path.substr(0, r.path.find('?'));
    if (path == "/__core_gate.js") {
        reply.headers.emplace_back("content-type", "text/javascript; charset=utf-8");
        reply.body = init;
        return reply;
    }
    if (path.empty() || path == "/") path = "/index.html";
    // Only plain names below the build folder.
    fs::path file = dist;
    for (const auto& part : fs::path(path.substr(1))) {
        const auto s = part.string();
        if (s.empty() || s == "." || s == ".." || s.front() == '.') {
            reply.status = 404;
            return reply;
        }
        file /= part;
    }
    auto bytes = quarn_storage::read_whole_file(file);
    if (!bytes) {
        reply.status = 404;
        return reply;
    }
    reply.headers.emplace_back("content-type", content_type(file));
    if (file.extension() == ".html") reply.headers.emplace_back("content-security-policy", csp);
    reply.body = std::move(*bytes);
    return reply;
}

} // namespace core_harness
