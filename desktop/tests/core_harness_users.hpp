#pragma once
// The harness's stand-ins for the user at the shell's native steps.
#include "quarn_desktop_lib/vexlo_prompts.hpp"

#include "vexlo_shell/gesture/check.hpp"

#include "quarn_storage/fd.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>

namespace core_harness {

// The user of the sibling questions: one fixed answer, every question written down.
class ScriptedAsk final : public quarn_desktop_lib::vexlo_prompts::Ask {
public:
    ScriptedAsk(bool allow, std::optional<std::filesystem::path> log,
                std::optional<std::filesystem::path> hold)
        : allow_(allow), log_(std::move(log)), hold_(std::move(hold)) {}
    bool ask(const std::string& question) override {
        if (log_) {
            std::lock_guard lock(mutex_);
            std::ofstream(*log_, std::ios::app) << question << "\n----\n" << std::flush;
        }
        if (hold_) {
            // Each question is let go by one byte of its own.
            std::lock_guard lock(hold_mutex_);
            const quarn_storage::UniqueFd pipe(::open(hold_->c_str(), O_RDONLY | O_CLOEXEC));
            char byte = 0;
            while (pipe && ::read(pipe.get(), &byte, 1) < 0 && errno == EINTR) {
            }
        }
        return allow_;
    }

private:
    bool allow_;
    std::optional<std::filesystem::path> log_;
    std::optional<std::filesystem::path> hold_;
    std::mutex mutex_;
    std::mutex hold_mutex_;
};
// The user at the native dialogs: a save dialog is accepted with its suggested name (as a plain
// file name) inside the test's folder, a folder dialog with the test's picked folder, a file
// dialog with the test's picked file; with `confirm` every confirmation is accepted, and with
// `opened_urls` every address to open is written there; anything else is dismissed.
class SaveDialogUser final : public vexlo_shell::gesture::spec::GesturePerformer {
public:
    explicit SaveDialogUser(std::optional<std::filesystem::path> folder,
                            std::optional<std::filesystem::path> picked = {},
                            std::optional<std::filesystem::path> picked_file = {},
                            bool confirm = false,
                            std::optional<std::filesystem::path> opened_urls = {})
        : folder_(std::move(folder)), picked_(std::move(picked)),
          picked_file_(std::move(picked_file)), confirm_(confirm),
          opened_urls_(std::move(opened_urls)) {}
    vexlo_shell::gesture::Report perform(const vexlo_shell::gesture::spec::Gesture& g) override {
        namespace gesture = vexlo_shell::gesture;
        if (std::holds_alternative<gesture::spec::Confirm>(g) && confirm_)
            return {gesture::Outcome::Done, std::nullopt, 1u, std::nullopt};
        if (const auto* open = std::get_if<gesture::spec::OpenUrl>(&g); open && opened_urls_) {
            std::ofstream out(*opened_urls_, std::ios::app);
            out << open->url << '\n';
            out.flush();
            if (!out) return gesture::Report::failed("the address could not be recorded");
            return gesture::Report::done();
        }
        if (std::holds_alternative<gesture::spec::PickFolder>(g)) {
            if (!picked_) return gesture::Report::cancelled();
            return {gesture::Outcome::Done, std::vector{picked_->string()}, std::nullopt,
                    std::nullopt};
        }
        if (std::holds_alternative<gesture::spec::PickFile>(g)) {
            if (!picked_file_) return gesture::Report::cancelled();
            return {gesture::Outcome::Done, std::vector{picked_file_->string()}, std::nullopt,
                    std::nullopt};
        }
        const auto* save = std::get_if<gesture::spec::SaveFile>(&g);
        if (!save || !folder_) return gesture::Report::cancelled();
        std::filesystem::path name =
            std::filesystem::path(save->dialog.defaultName.value_or("")).filename();
        if (name.empty() || name == "." || name == "..") name = "export";
        return {gesture::Outcome::Done, std::vector{(*folder_ / name).string()}, std::nullopt,
                std::nullopt};
    }

private:
    std::optional<std::filesystem::path> folder_;
    std::optional<std::filesystem::path> picked_;
    std::optional<std::filesystem::path> picked_file_;
    bool confirm_ = false;
    std::optional<std::filesystem::path> opened_urls_;
};

} // namespace core_harness
