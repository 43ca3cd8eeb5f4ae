#include "quarn_mcp/entry.hpp"

#include "quarn_mcp/audit_file.hpp"
#include "quarn_mcp/endpoint.hpp"
#include "quarn_mcp/http.hpp"
#include "quarn_mcp/protocol.hpp"
#include "quarn_mcp/stdio.hpp"

#include "quarn_json/utf8.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <thread>

namespace quarn_mcp {

namespace {

void say(const std::string& line) {
    const std::string text = line + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

std::optional<std::string> set_value(const char* name) {
    auto v = env(name);
    if (!v) return std::nullopt;
    return *v;
}

} // namespace

std::optional<std::uint16_t> parse_port(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
        if (value > 65535) return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

std::expected<std::optional<std::uint16_t>, std::string>
parse_command_line(const std::vector<std::string>& args) {
    if (args.empty()) return std::nullopt;
    if (args.size() != 2 || args[0] != "--http") return std::unexpected(std::string(kUsage));
    auto port = parse_port(args[1]);
    if (!port) return std::unexpected("invalid port: " + args[1]);
    return *port;
}

std::expected<std::string, std::string> env(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v || !quarn_json::utf8::is_valid(v))
        return std::unexpected(std::string(name) + " is not set");
    return std::string(v);
}

std::expected<HttpToken, std::string> http_token(const std::filesystem::path& data_dir) {
    if (auto fixed = set_value("QUARN_MCP_TOKEN")) {
        if (fixed->size() < session_token::kMinTokenBytes)
            return std::unexpected("QUARN_MCP_TOKEN must be at least " +
                                   std::to_string(session_token::kMinTokenBytes) + " bytes");
        if (auto removed = session_token::remove_stale(data_dir / session_token::kTokenFile);
            !removed)
            return std::unexpected(removed.error());
        say("quarn-mcp: QUARN_MCP_TOKEN is deprecated; omit it to get a per-launch token file");
        return HttpToken{std::move(*fixed), std::nullopt};
    }
    auto file = session_token::SessionToken::create(data_dir);
    if (!file) return std::unexpected("could not write the session token file: " + file.error());
    say("quarn-mcp: session token in " + file->path().string());
    std::string token = file->token();
    return HttpToken{std::move(token), std::move(*file)};
}

int shutdown() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
    std::thread([set, write_end = fds[1]] {
        int sig = 0;
        sigwait(&set, &sig);
        const char byte = 1;
        [[maybe_unused]] auto n = ::write(write_end, &byte, 1);
    }).detach();
    return fds[0];
}

std::expected<void, std::string> run(const std::vector<std::string>& args) {
    auto mode = parse_command_line(args);
    if (!mode) return std::unexpected(mode.error());
    auto data_dir = env("QUARN_DATA_DIR");
    if (!data_dir) return std::unexpected(data_dir.error());
    const auto url = set_value("QUARN_CORE_URL");
    const auto token = set_value("QUARN_CORE_TOKEN");
    std::shared_ptr<core_client::CoreClient> core;
    if (url && token) {
        std::string base = *url;
        while (!base.empty() && base.back() == '/')
            base.pop_back();
        core = std::make_shared<core_client::HttpCoreClient>(std::move(base), *token);
    } else {
        core = std::make_shared<endpoint::EndpointCoreClient>(*data_dir);
    }
    auto sink = std::make_shared<audit_file::FileAuditSink>(std::filesystem::path(*data_dir) /
                                                            audit_file::kAuditFile);
    const auto server =
        protocol::McpServer(core, audit::Transport::Stdio).with_audit(audit::Audit(sink));
    if (!*mode) {
        if (auto failed = stdio::serve_lines(STDIN_FILENO, STDOUT_FILENO, server))
            return std::unexpected(*failed);
        return {};
    }
    auto chosen = http_token(*data_dir);
    if (!chosen) return std::unexpected(chosen.error());
    const int stop = shutdown();
    if (stop < 0) return std::unexpected(std::string("cannot watch for signals"));
    auto served = http::serve_http_until(server, chosen->token, "127.0.0.1", **mode, stop);
    chosen->file.reset(); // the token file goes whatever the server's outcome
    if (!served) return std::unexpected(served.error().display());
    return {};
}

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    try {
        auto outcome = run(args);
        if (outcome) return 0;
        say("quarn-mcp: " + outcome.error());
    } catch (const std::exception& e) {
        say(std::string("quarn-mcp: ") + e.what());
    }
    return 1;
}

} // namespace quarn_mcp
