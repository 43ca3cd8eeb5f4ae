#include "quarn_desktop_lib/core_host.hpp"

#include "vexlo_shell/trace.hpp"

#include <chrono>
#include <cstdio>

namespace quarn_desktop_lib::core_host::marks {
namespace {

constexpr std::string_view kTarget = "quarn::startup";

struct Marks {
    std::chrono::steady_clock::time_point anchor;
    std::uint64_t anchor_epoch_ms = 0;
    std::vector<std::pair<std::string, double>> entries;
    bool flushed = false;
};

std::mutex g_mutex;
std::optional<Marks> g_marks; // guarded by g_mutex

} // namespace

void mark(std::string_view phase) {
    const auto now = std::chrono::steady_clock::now();
    double ms = 0;
    bool flushed = false;
    {
        std::lock_guard lock(g_mutex);
        if (!g_marks) {
            const auto since = std::chrono::system_clock::now().time_since_epoch();
            const auto epoch_ms =
                since.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
            std::fprintf(stderr, "quarn: startup: anchor at epoch %llu ms\n",
                         static_cast<unsigned long long>(epoch_ms));
            g_marks = Marks{now, static_cast<std::uint64_t>(epoch_ms), {}, false};
        }
        const auto d = now - g_marks->anchor;
        ms = d.count() < 0 ? 0.0 : std::chrono::duration<double, std::milli>(d).count();
        flushed = g_marks->flushed;
        if (!flushed) g_marks->entries.emplace_back(std::string(phase), ms);
    }
    std::fprintf(stderr, "quarn: startup: %.*s +%.1f ms\n", int(phase.size()), phase.data(), ms);
    if (flushed)
        vexlo_shell::trace::info(kTarget, "startup phase",
                                 {{"phase", quarn_json::Value(std::string(phase))}, {"ms", quarn_json::Value(ms)}});
}

void flush() {
    std::vector<std::pair<std::string, double>> entries;
    std::uint64_t anchor = 0;
    {
        std::lock_guard lock(g_mutex);
        if (!g_marks) return;
        g_marks->flushed = true;
        entries = std::exchange(g_marks->entries, {});
        anchor = g_marks->anchor_epoch_ms;
    }
    vexlo_shell::trace::info(kTarget, "startup marks anchor", {{"anchor_epoch_ms", quarn_json::Value(anchor)}});
    for (auto& [phase, ms] : entries)
        vexlo_shell::trace::info(kTarget, "startup phase",
                                 {{"phase", quarn_json::Value(phase)}, {"ms", quarn_json::Value(ms)}});
}

void testing::reset() {
    std::lock_guard lock(g_mutex);
    g_marks.reset();
}

testing::Kept testing::kept() {
    std::lock_guard lock(g_mutex);
    if (!g_marks) return {};
    return {g_marks->entries, g_marks->flushed};
}

} // namespace quarn_desktop_lib::core_host::marks
