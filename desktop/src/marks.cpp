#include "quarn_desktop_lib/marks.hpp"

#include "quarn_core/tracing.hpp"

#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>

namespace quarn_desktop_lib::embedded_core::marks {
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

void write_stderr(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
}

void phase_event(std::string_view phase, double ms) {
    quarn_core::tracing::info(kTarget, "startup phase",
                              {{"phase", std::string(phase)}, {"ms", ms}});
}

} // namespace

std::string testing::line(std::string_view phase, double ms) {
    char number[64];
    std::snprintf(number, sizeof number, "%.1f", ms);
    return "quarn: startup: " + std::string(phase) + " +" + number + " ms\n";
}

std::uint64_t testing::epoch_ms(std::chrono::system_clock::duration since_epoch) {
    if (since_epoch.count() < 0) return 0;
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
}

void mark(std::string_view phase) {
    const auto now = std::chrono::steady_clock::now();
    double ms = 0;
    bool flushed = false;
    {
        std::lock_guard lock(g_mutex);
        if (!g_marks) {
            const auto epoch =
                testing::epoch_ms(std::chrono::system_clock::now().time_since_epoch());
            write_stderr("quarn: startup: anchor at epoch " + std::to_string(epoch) + " ms\n");
            g_marks = Marks{now, epoch, {}, false};
        }
        const auto d = now - g_marks->anchor;
        ms = d.count() < 0 ? 0.0 : std::chrono::duration<double, std::milli>(d).count();
        flushed = g_marks->flushed;
        if (!flushed) g_marks->entries.emplace_back(std::string(phase), ms);
    }
    write_stderr(testing::line(phase, ms));
    if (flushed) phase_event(phase, ms);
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
    quarn_core::tracing::info(kTarget, "startup marks anchor", {{"anchor_epoch_ms", anchor}});
    for (auto& [phase, ms] : entries)
        phase_event(phase, ms);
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

} // namespace quarn_desktop_lib::embedded_core::marks
