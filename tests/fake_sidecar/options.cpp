#include "options.hpp"

#include "ace_engine.hpp"
#include "engine_v2.hpp"
#include "processor.hpp"
#include "separator.hpp"
#include "trainer.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string_view>

namespace fake_sidecar {
namespace {

std::string unescape(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            out.push_back(text[i]);
            continue;
        }
        const char c = text[++i];
        out.push_back(c == 'n' ? '\n' : c == 'r' ? '\r' : c == 't' ? '\t' : c);
    }
    return out;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes; // in blocks, not a character at a time
    bytes << in.rdbuf();
    return std::move(bytes).str();
}

Misbehave misbehave_mode(std::string_view name) {
    if (name == "extension") return Misbehave::Extension;
    if (name == "extensions") return Misbehave::Extensions;
    if (name == "trailer") return Misbehave::Trailer;
    if (name == "drip") return Misbehave::Drip;
    std::fprintf(stderr, "quarn_fake_sidecar: unknown misbehaviour %s\n",
                 std::string(name).c_str());
    std::exit(64);
}

int signal_number(std::string_view name) {
    if (name == "ABRT") return SIGABRT;
    if (name == "KILL") return SIGKILL;
    if (name == "BUS") return SIGBUS;
    if (name == "TERM") return SIGTERM;
    return SIGSEGV;
}

} // namespace

[[noreturn]] void usage(const std::string& why) {
    std::fprintf(stderr, "quarn_fake_sidecar: %s\n", why.c_str());
    std::exit(64);
}

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 0; i < argc; ++i)
        o.argv.emplace_back(argv[i]);
    // The port flag may be renamed, so it is found first.
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string_view(argv[i]) == "--port-arg") o.port_arg = argv[i + 1];
    const auto value = [&](int& i) -> std::string {
        if (i + 1 >= argc) usage(std::string("missing value after ") + argv[i]);
        return argv[++i];
    };
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (a == o.port_arg)
            o.port = static_cast<unsigned>(std::stoul(value(i)));
        else if (a == "--port-arg")
            value(i);
        else if (a == "--session-env")
            o.session_env = value(i);
        else if (a == "--listen-delay")
            o.listen_delay = std::stol(value(i));
        else if (a == "--healthy-after")
            o.healthy_after = std::stol(value(i));
        else if (a == "--health-status")
            o.health_status = static_cast<unsigned>(std::stoul(value(i)));
        else if (a == "--health-body")
            o.health_body = value(i);
        else if (a == "--health-delay")
            o.health_delay = std::stol(value(i));
        else if (a == "--exit-before-listen")
            o.exit_before_listen = std::stoi(value(i));
        else if (a == "--exit-after")
            o.exit_after = std::stol(value(i));
        else if (a == "--exit-code")
            o.exit_code = std::stoi(value(i));
        else if (a == "--signal-after")
            o.signal_after = std::stol(value(i));
        else if (a == "--signal")
            o.signal = signal_number(value(i));
        else if (a == "--ignore-sigterm")
            o.ignore_sigterm = true;
        else if (a == "--stdout")
            o.out_text = unescape(value(i));
        else if (a == "--stderr")
            o.err_text = unescape(value(i));
        else if (a == "--flood")
            o.flood = std::stoull(value(i));
        else if (a == "--flood-stream")
            o.flood_err = value(i) == "err";
        else if (a == "--flood-then-exit")
            o.flood_then_exit = true;
        else if (a == "--record")
            o.record = value(i);
        else if (a == "--gpu-fault")
            o.gpu_fault = true;
        else if (a == "--exit-after-healthy")
            o.exit_after_healthy = std::stol(value(i));
        else if (a == "--once")
            o.once = value(i);
        else if (a == "--listen-when")
            o.listen_when = value(i);
        else if (a == "--later-listen-delay")
            o.later_listen_delay = std::stol(value(i));
        else if (a == "--gpu-fault-after")
            o.gpu_fault_after = std::stol(value(i));
        else if (a == "--env-out")
            o.env_file = value(i);
        else if (a == "--spawn-grandchild")
            o.grandchild_file = value(i);
        else if (a == "--spawn-stray")
            o.stray_file = value(i);
        else if (a == "--adapters")
            o.adapters = value(i); // also seen in --env-out
        else if (a == "--models")
            o.models = value(i);
        else if (a == "--host")
            (void)value(i); // always 127.0.0.1
        else if (a == "--keep-loaded") {
        } else if (a == "--help")
            std::exit(fake_ace::help());
        else if (a == "--ace")
            o.ace = value(i);
        else if (a == "--ace-dir")
            o.ace_dir = value(i);
        else if (a == "--route") {
            Route r;
            r.method = value(i);
            r.path = value(i);
            r.status = static_cast<unsigned>(std::stoul(value(i)));
            r.body = value(i);
            if (r.body.starts_with('@')) r.body = read_file(r.body.substr(1));
            o.routes.push_back(std::move(r));
        } else if (a == "--misbehave") {
            Route r;
            r.method = value(i);
            r.path = value(i);
            r.mode = misbehave_mode(value(i));
            o.routes.push_back(std::move(r));
        } else if (a == "--drip-every")
            o.drip_every = std::stol(value(i));
        else if (fake_engine_v2::take_option(a, [&] { return value(i); })) {
        } else if (fake_processor::take_option(a, [&] { return value(i); })) {
        } else if (fake_separator::take_option(a, [&] { return value(i); })) {
        } else if (fake_trainer::take_option(a, [&] { return value(i); })) {
        } else
            usage("unknown argument " + std::string(a));
    }
    if (o.ace.empty() && !o.models.empty()) o.ace = fake_ace::modes_in(o.models).value_or("ok");
    return o;
}

} // namespace fake_sidecar
