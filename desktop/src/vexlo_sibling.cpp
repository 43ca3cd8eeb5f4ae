#include "quarn_desktop_lib/vexlo_sibling.hpp"

#include "quarn_core/host/vexlo_setup.hpp"

#include "vexlo_protocol/link.hpp"
#include "vexlo_protocol/manifest.hpp"

namespace quarn_desktop_lib::vexlo_sibling {

namespace {

namespace vp = vexlo_protocol;

class Consent final : public vp::pair::seams::Consent {
public:
    explicit Consent(std::shared_ptr<vexlo_prompts::Ask> ask) : prompt_(std::move(ask)) {}
    boost::asio::awaitable<vp::pair::seams::Decision> ask(vp::pair::ConsentRequest r) override {
        vexlo_prompts::ConsentRequest shown{r.app_id, r.name,     r.version,     r.exe,
                                            r.sends,  r.receives, r.verification};
        const auto decision = co_await prompt_.ask(std::move(shown));
        co_return decision == vexlo_prompts::Decision::Allow ? vp::pair::seams::Decision::Allow
                                                             : vp::pair::seams::Decision::Decline;
    }

private:
    vexlo_prompts::NativeConsent prompt_;
};

class Confirm final : public vp::pair::launch::PairConfirm {
public:
    explicit Confirm(std::shared_ptr<vexlo_prompts::Ask> ask) : prompt_(std::move(ask)) {}
    boost::asio::awaitable<bool> confirm(vp::manifest::VexloPlugin sibling) override {
        vexlo_prompts::Sibling shown{sibling.name, sibling.version, sibling.launch.path, {}};
        for (const auto& accept : sibling.verbs.accepts)
            shown.verbs.push_back(accept.verb);
        co_return co_await prompt_.confirm(std::move(shown));
    }

private:
    vexlo_prompts::NativeConfirm prompt_;
};

std::string rendered(const vp::manifest::error::VexloOutcome<vp::manifest::VexloPlugin>& outcome) {
    if (auto* unknown = std::get_if<vp::manifest::error::UnknownSchema>(&outcome))
        return "UnknownSchema(" + vp::manifest::error::debug_schema(unknown->schema) + ")";
    if (auto* refused = std::get_if<vp::manifest::error::Refused>(&outcome)) {
        std::string out = "Refused([";
        for (std::size_t i = 0; i < refused->refusals.size(); ++i) {
            if (i) out += ", ";
            out += vp::manifest::error::debug_quoted(refused->refusals[i].text());
        }
        return out + "])";
    }
    return "Valid";
}

class Protocol final : public vexlo_manifest::Protocol {
public:
    explicit Protocol(std::shared_ptr<vexlo_prompts::Ask> ask) : ask_(std::move(ask)) {}

    bool user_roots() const override {
        return vp::siblings::roots::VexloRoots::for_user().has_value();
    }

    std::expected<std::shared_ptr<quarn_core::host::vexlo::SiblingSetup>, std::string>
    setup(const std::string& manifest_text, vexlo_manifest::IconFiles icons) const override {
        auto outcome = vp::manifest::check::parse_vexlo_plugin(manifest_text);
        auto* valid = std::get_if<vp::manifest::error::Valid<vp::manifest::VexloPlugin>>(&outcome);
        if (!valid) return std::unexpected(rendered(outcome));
        auto roots = vp::siblings::roots::VexloRoots::for_user();
        if (!roots) return std::unexpected(std::string("no per-user Vexlo root"));
        vp::pair::link::LinkConfig config{*roots, std::move(valid->record), std::move(icons)};
        return quarn_core::host::vexlo::VexloSetup::make(
            std::move(config), std::make_shared<Consent>(ask_), std::make_shared<Confirm>(ask_));
    }

private:
    std::shared_ptr<vexlo_prompts::Ask> ask_;
};

} // namespace

std::shared_ptr<const vexlo_manifest::Protocol> protocol(std::shared_ptr<vexlo_prompts::Ask> ask) {
    return std::make_shared<Protocol>(std::move(ask));
}

} // namespace quarn_desktop_lib::vexlo_sibling
