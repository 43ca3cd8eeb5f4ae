#include "quarn_desktop_lib/updater_gate.hpp"

#include "vexlo_shell/application.hpp"

#include <mutex>

namespace quarn_desktop_lib::updater_gate {

namespace gesture = vexlo_shell::gesture;

std::expected<void, std::string> NsisLauncher::launch(const std::filesystem::path&,
                                                      const std::vector<std::string>&) {
    return std::unexpected(std::string(kWindowsOnly));
}

void NsisLauncher::exit() {
    app_->exit(0);
}

namespace {

struct SeamCell {
    std::mutex mutex;
    std::shared_ptr<updater_install::Seam> seam;
};

SeamCell& cell() {
    static SeamCell c;
    return c;
}

} // namespace

bool set_seam(std::shared_ptr<updater_install::Seam> seam) {
    auto& c = cell();
    std::lock_guard lock(c.mutex);
    if (c.seam) return false;
    c.seam = std::move(seam);
    return true;
}

std::shared_ptr<updater_install::Seam> seam() {
    auto& c = cell();
    std::lock_guard lock(c.mutex);
    return c.seam;
}

std::expected<gesture::Planned, quarn_json::Value> Gate::begin(const std::string& channel,
                                                               const quarn_json::Array& args) {
    if (channel != kInstallChannel) return inner_->begin(channel, args);
    auto installs = provider_ ? provider_() : nullptr;
    if (!installs)
        return std::unexpected(
            updater_install::Refusal{updater_install::Refusal::Kind::Off, {}}.envelope());
    auto planned = inner_->begin(channel, args);
    if (!planned || planned->kind != gesture::Kind::QuitInstall) return planned;
    auto installed = installs->install();
    if (!installed) {
        (void)inner_->complete(planned->ticket,
                               gesture::Report::failed(installed.error().message()));
        return std::unexpected(installed.error().envelope());
    }
    quarn_json::Value answer = inner_->complete(planned->ticket, gesture::Report::done());
    installs->installer().exit();
    return std::unexpected(std::move(answer));
}

quarn_json::Value Gate::complete(const gesture::GestureTicket& ticket,
                                 const gesture::Report& report) {
    return inner_->complete(ticket, report);
}

std::shared_ptr<Gate> wrap(std::shared_ptr<gesture::GestureRedeemer> inner) {
    return std::make_shared<Gate>(std::move(inner), [] { return seam(); });
}

} // namespace quarn_desktop_lib::updater_gate
