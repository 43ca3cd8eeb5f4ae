#include "quarn_pair/service.hpp"

#include "state.hpp"

#include "quarn_contract/unicode.hpp"

namespace quarn_pair::service {

namespace types {

namespace {
std::string_view platform_text(quarn_contract::pair::Platform p) {
    return p == quarn_contract::pair::Platform::Ios ? "ios" : "android";
}
} // namespace

quarn_json::Value notice_value(const PairNotice& notice) {
    quarn_json::Object o;
    struct Visitor {
        quarn_json::Object& o;
        void operator()(const ClaimNotice& n) const {
            o.emplace("kind", "claim");
            o.emplace("pairingId", n.pairing_id);
            o.emplace("deviceName", n.device_name);
            o.emplace("sas", n.sas);
            o.emplace("platform", platform_text(n.platform));
            o.emplace("addr", n.addr.to_string());
        }
        void operator()(const DevicesChanged&) const { o.emplace("kind", "devicesChanged"); }
        void operator()(const TheftSuspected& n) const {
            o.emplace("kind", "theftSuspected");
            o.emplace("deviceId", n.device_id);
        }
        void operator()(const Revoked& n) const {
            o.emplace("kind", "revoked");
            o.emplace("deviceId", n.device_id);
        }
    };
    std::visit(Visitor{o}, notice);
    return o;
}

std::optional<PairNotice> notice_from_value(const quarn_json::Value& value) {
    if (!value.is_object()) return std::nullopt;
    const auto& o = value.get_object();
    auto text = [&](std::string_view key) -> std::string {
        const auto* v = o.if_contains(key);
        return v && v->is_string() ? std::string(v->get_string()) : std::string();
    };
    const std::string kind = text("kind");
    if (kind == "claim") {
        boost::system::error_code ec;
        auto addr = boost::asio::ip::make_address(text("addr"), ec);
        return PairNotice(ClaimNotice{text("pairingId"), text("deviceName"), text("sas"),
                                      text("platform") == "ios"
                                          ? quarn_contract::pair::Platform::Ios
                                          : quarn_contract::pair::Platform::Android,
                                      addr});
    }
    if (kind == "devicesChanged") return PairNotice(DevicesChanged{});
    if (kind == "theftSuspected") return PairNotice(TheftSuspected{text("deviceId")});
    if (kind == "revoked") return PairNotice(Revoked{text("deviceId")});
    return std::nullopt;
}

DeviceView view(const table::DeviceRow& row) {
    return DeviceView{row.device_id,  row.name,         row.app_version,
                      row.created_at, row.last_seen_at, row.last_addr,
                      row.revoked_at, row.platform,     row.revoke_reason};
}

} // namespace types

PairService::PairService(std::filesystem::path folder, types::PairDeps deps, table::DevicesDoc doc)
    : folder_(std::move(folder)), devices_path_(folder_ / "devices.json"),
      clock_(std::move(deps.clock)), entropy_(std::move(deps.entropy)), notices_(kNoticeCapacity),
      state_(std::make_unique<State>()) {
    state_->doc = std::move(doc);
}

PairService::~PairService() = default;

std::expected<std::shared_ptr<PairService>, PairError>
PairService::open(const std::filesystem::path& folder, types::PairDeps deps) {
    const auto path = folder / "devices.json";
    auto loaded = table::load(path);
    if (!loaded) return std::unexpected(loaded.error());
    table::DevicesDoc doc;
    if (*loaded) {
        doc = std::move(**loaded);
    } else {
        doc.version = 1;
        doc.core_id = deps::random_b64url(*deps.entropy);
        doc.core_name = std::string(quarn_contract::unicode::scalar_prefix(
            quarn_contract::unicode::trim_white_space(deps.name), 32));
        if (auto saved = table::save(path, doc); !saved) return std::unexpected(saved.error());
    }
    return std::shared_ptr<PairService>(new PairService(folder, std::move(deps), std::move(doc)));
}

quarn_core::events::Subscription PairService::notices() const {
    return notices_.subscribe();
}

void PairService::send(const types::PairNotice& notice) const {
    notices_.publish("pair", types::notice_value(notice));
}

void PairService::notify(const types::PairNotice& notice) const {
    send(notice);
}

std::vector<types::DeviceView> PairService::devices() const {
    std::lock_guard guard(state_->lock);
    std::vector<types::DeviceView> out;
    out.reserve(state_->doc.devices.size());
    for (const auto& row : state_->doc.devices)
        out.push_back(types::view(row));
    return out;
}

bool PairService::device_active(std::string_view device_id) const {
    std::lock_guard guard(state_->lock);
    for (const auto& row : state_->doc.devices)
        if (row.device_id == device_id && !row.revoked_at) return true;
    return false;
}

std::pair<std::string, std::string> PairService::core() const {
    std::lock_guard guard(state_->lock);
    return {state_->doc.core_id, state_->doc.core_name};
}

} // namespace quarn_pair::service
