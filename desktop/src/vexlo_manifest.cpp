#include "quarn_desktop_lib/vexlo_manifest.hpp"
#include "quarn_desktop_lib/app.hpp"

#include "vexlo_shell/profile.hpp"
#include "vexlo_shell/shell.hpp"

#include "quarn_core/tracing.hpp"
#include "quarn_json/writer.hpp"
#include "quarn_log/log.hpp"
#include "quarn_storage/utf8.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace quarn_desktop_lib::vexlo_manifest {
namespace {

constexpr std::string_view kTarget = "quarn_desktop_lib::vexlo_manifest";

char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

} // namespace

registration::Launch registration::Launch::of_process(std::string_view version) {
    Launch l;
    l.version = version;
    const auto args = vexlo_shell::shell::process_args();
    auto arg = vexlo_shell::profile::arg_value(args);
    l.profile_override = !arg || arg->has_value();
    const char* forced = std::getenv(kForceEnv.data());
    l.forced = forced != nullptr && std::string_view(forced) == "1";
    l.release = QUARN_RELEASE_BUILD != 0;
    return l;
}

std::optional<std::string> registration::skip_reason(const Launch& launch) {
    if (launch.forced) return std::nullopt;
    if (launch.profile_override) return "--profile-dir launch";
    if (!launch.release) return "non-release build";
    std::string_view v = launch.version;
    v = v.substr(0, v.find('+')); // build metadata does not count
    const auto dash = v.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    std::string_view pre = v.substr(dash + 1);
    pre = pre.substr(0, pre.find('.'));
    std::string tag;
    for (char c : pre)
        tag += ascii_lower(c);
    if (tag == "dev" || tag == "loop" || tag == "test") return "dev/loop version";
    return std::nullopt;
}

quarn_json::Object document(std::string_view exe, std::string_view version) {
    using quarn_json::Array;
    using quarn_json::Object;
    Object d;
    d["schema"] = "vexlo-plugin/1";
    d["id"] = "com.vexlovexlo.quarn";
    d["name"] = "Quarn";
    d["version"] = version;
    d["publisher"] = "Vexlo Vexlo LLC";
    d["apiVersion"] = 1;
    d["coreApi"] = "v1";
    d["icon"] = Object{{"png", std::string(kIconName)}};
    d["capabilities"] = Array{"track-library"};
    d["launch"] = Object{{"path", exe}, {"singleInstance", true}, {"readyTimeoutMs", 15000}};
    d["ipc"] = Object{{"transport", "http-loopback"}, {"basePath", "/v1/vexlo"}};
    d["verbs"] = Object{{"offers", Array{Object{{"verb", "track.open"}, {"v", 1}}}},
                        {"accepts", Array{Object{{"verb", "analysis.result"}, {"v", 1}}}}};
    return d;
}

std::expected<std::string, std::string> executable_path() {
    std::error_code ec;
    const auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::unexpected(ec.message());
    if (!quarn_storage::utf8::valid(p.native()))
        return std::unexpected("executable path is not UTF-8");
    return p.native();
}

std::shared_ptr<quarn_core::host::vexlo::SiblingSetup>
for_user(const Protocol* protocol, const registration::Launch& launch,
         const std::expected<std::string, std::string>& exe) {
    if (auto reason = registration::skip_reason(launch)) {
        // A notice on the console only: a skipped registration is not an event of the log.
        quarn_log::console(kDescriptor.slug,
                           "vexlo: registration skipped ({reason}; {variable}=1 forces it)",
                           {{"reason", quarn_json::Value(*reason)},
                            {"variable", quarn_json::Value(std::string(kForceEnv))}});
        return nullptr;
    }
    auto off = [](std::string reason) -> std::shared_ptr<quarn_core::host::vexlo::SiblingSetup> {
        quarn_core::tracing::warn(kTarget, "vexlo off", {{"reason", std::move(reason)}});
        return nullptr;
    };
    if (protocol == nullptr) return off("the sibling-application protocol is not in this build");
    if (!protocol->user_roots()) {
        quarn_core::tracing::warn(kTarget, "vexlo off: no per-user Vexlo root", {});
        return nullptr;
    }
    if (!exe) return off(exe.error());
    const std::string text =
        quarn_json::to_string(quarn_json::Value(document(*exe, launch.version)));
    const auto bytes = icon();
    IconFiles icons;
    icons.emplace_back(std::string(kIconName),
                       std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    auto setup = protocol->setup(text, std::move(icons));
    if (!setup) return off("own vexlo manifest refused: " + setup.error());
    return std::move(*setup);
}

std::shared_ptr<quarn_core::host::vexlo::SiblingSetup> for_user(const Protocol* protocol,
                                                                std::string_view version) {
    const auto launch = registration::Launch::of_process(version);
    // The executable is looked at only when the launch registers.
    if (registration::skip_reason(launch)) return for_user(protocol, launch, std::string());
    return for_user(protocol, launch, executable_path());
}

} // namespace quarn_desktop_lib::vexlo_manifest
