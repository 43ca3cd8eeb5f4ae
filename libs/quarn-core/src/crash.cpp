#include "quarn_core/crash.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <vector>

namespace quarn_core::crash {
namespace {

void print_panic(const PanicInfo& info) {
    std::string text =
        fmt::format("panic at {}:{}:{}:\n{}\n", info.file, info.line, info.column,
                    info.payload ? *info.payload : std::string("non-string panic payload"));
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

std::mutex g_handler_mutex;
PanicHandler g_handler = print_panic; // guarded by g_handler_mutex

std::mutex g_target_mutex;
std::weak_ptr<CrashTarget> g_target; // guarded by g_target_mutex

std::atomic<bool> g_reported{false};
std::once_flag g_installed;
std::terminate_handler g_previous_terminate = nullptr;

thread_local bool t_reporting = false;

std::shared_ptr<CrashTarget> current_target() {
    std::lock_guard lock(g_target_mutex);
    return g_target.lock();
}

[[noreturn]] void on_terminate() {
    if (auto error = std::current_exception()) {
        PanicInfo info = panic_of(error);
        info.file = "<uncaught exception>";
        info.line = 0;
        info.column = 0;
        raise_panic(info);
    }
    if (g_previous_terminate) g_previous_terminate();
    std::abort();
}

} // namespace

void panic(std::string message, std::source_location where) {
    throw Panic(std::move(message), where);
}

PanicHandler set_panic_handler(PanicHandler handler) {
    std::lock_guard lock(g_handler_mutex);
    return std::exchange(g_handler, std::move(handler));
}

void raise_panic(const PanicInfo& info) {
    PanicHandler handler;
    {
        std::lock_guard lock(g_handler_mutex);
        handler = g_handler;
    }
    if (handler) handler(info);
}

PanicInfo panic_of(const std::exception_ptr& error, std::source_location where) {
    PanicInfo info;
    info.file = where.file_name();
    info.line = where.line();
    info.column = where.column();
    try {
        std::rethrow_exception(error);
    } catch (const Panic& p) {
        info.payload = p.what();
        info.file = p.where().file_name();
        info.line = p.where().line();
        info.column = p.where().column();
    } catch (const std::exception& e) {
        info.payload = e.what();
    } catch (const std::string& s) {
        info.payload = s;
    } catch (const char* s) {
        if (s) info.payload = std::string(s);
    } catch (...) {
    }
    return info;
}

std::string short_source_path(std::string_view path) {
    if (path.empty()) return {};
    const bool absolute = path[0] == '/' || path[0] == '\\' || (path.size() > 1 && path[1] == ':');
    if (!absolute) return std::string(path);
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/' || path[i] == '\\') {
            if (i > start) pieces.push_back(path.substr(start, i - start));
            start = i + 1;
        }
    }
    const std::size_t first = pieces.size() > 3 ? pieces.size() - 3 : 0;
    std::string out;
    for (std::size_t i = first; i < pieces.size(); ++i) {
        if (!out.empty()) out.push_back('/');
        out.append(pieces[i]);
    }
    return out;
}

std::string panic_message(const PanicInfo& info) {
    std::string text = fmt::format(
        "{} at {}:{}:{}", info.payload ? *info.payload : std::string("non-string panic payload"),
        short_source_path(info.file), info.line, info.column);
    if (auto target = current_target()) return target->redact_text(text);
    return text;
}

void install_panic_hook(const std::shared_ptr<CrashTarget>& diagnostics) {
    {
        std::lock_guard lock(g_target_mutex);
        g_target = diagnostics;
    }
    std::call_once(g_installed, [] {
        PanicHandler previous = set_panic_handler(nullptr);
        set_panic_handler([previous = std::move(previous)](const PanicInfo& info) {
            if (!t_reporting) {
                struct Reporting {
                    Reporting() { t_reporting = true; }
                    ~Reporting() { t_reporting = false; }
                } reporting;
                if (auto target = current_target()) {
                    if (!g_reported.exchange(true)) {
                        std::string message = panic_message(info);
                        target->report_crash("panic", message);
                    }
                }
            }
            if (previous) previous(info);
        });
        g_previous_terminate = std::set_terminate(on_terminate);
    });
}

namespace detail {
void reset_reported_for_tests() {
    g_reported.store(false);
}
} // namespace detail

} // namespace quarn_core::crash
