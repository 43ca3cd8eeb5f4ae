#pragma once
// Shared pieces of the desktop library's tests: the shared temporary folders and bounded waits,
// files, and an application double for the hooks that only need managed state.
#include "quarn_desktop_lib/generated_context.hpp"

#include "slurp.hpp"
#include "vexlo_shell/application.hpp"
#include "vexlo_shell/runtime.hpp"

#include "quarn_test/temp_dir.hpp"
#include "quarn_test/wait.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>

namespace quarn_desktop_test {

using quarn_test::TempDir;

inline void write_file(const std::filesystem::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
}

using quarn_test::eventually;

// Ends a death test's child, which leaves without running destructors: its run time and its
// temporary folder go first. A failure names its reason for the parent.
[[noreturn]] inline void finish(const std::filesystem::path& dir, const std::string& failure = {}) {
    vexlo_shell::runtime::shutdown();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    std::fputs(failure.empty() ? "checked\n" : ("failed: " + failure + "\n").c_str(), stderr);
    std::fflush(stderr);
    std::_Exit(failure.empty() ? 0 : 1);
}

// Managed state and page-load hooks need no window system; every window operation refuses.
class StateOnlyApp final : public vexlo_shell::Application {
public:
    StateOnlyApp() : Application(quarn_desktop_lib::generated::context()) {}
    std::vector<vexlo_shell::Plugin> plugins;
    bool refuse_plugins = false;

    std::expected<void, std::string> create_window(vexlo_shell::WindowConfig) override {
        return no();
    }
    bool has_window(const std::string&) const override { return false; }
    std::expected<void, std::string> minimize(const std::string&) override { return no(); }
    std::expected<bool, std::string> is_maximized(const std::string&) override {
        return std::unexpected(kNo);
    }
    std::expected<void, std::string> set_maximized(const std::string&, bool) override {
        return no();
    }
    std::expected<void, std::string> close(const std::string&) override { return no(); }
    std::expected<void, std::string> navigate(const std::string&, const std::string&) override {
        return no();
    }
    void present(const std::string&) override {}
    std::expected<void, std::string> start_dragging(const std::string&) override { return no(); }
    std::expected<void, std::string> emit_to(const std::string&, const std::string&,
                                             const quarn_json::Value&) override {
        return no();
    }
    std::expected<void, std::string> add_plugin(vexlo_shell::Plugin plugin) override {
        if (refuse_plugins) return std::unexpected(std::string("plug-ins are closed"));
        plugins.push_back(std::move(plugin));
        return {};
    }
    void post(std::function<void()> task) override { task(); }
    void exit(int) override {}
    void restart() override {}
    std::expected<void, std::string> open_uri(const std::string&) override { return no(); }
    void error_dialog(const std::string&, const std::string&,
                      std::function<void()> on_close) override {
        on_close();
    }
    void file_dialog(
        FileDialog,
        std::function<void(std::expected<std::vector<std::string>, std::string>)> done) override {
        done(std::unexpected(kNo));
    }

    // Runs every plug-in's page-load hook, as the web view does for one of its loads.
    void page_load(vexlo_shell::PageLoad kind) {
        for (auto& p : plugins)
            if (p.on_page_load) p.on_page_load(*this, "main", kind, "wevo://localhost/index.html");
    }

private:
    static constexpr const char* kNo = "no windows in this test";
    static std::expected<void, std::string> no() { return std::unexpected(std::string(kNo)); }
};

} // namespace quarn_desktop_test
