#include "quarn_core/host/vexlo_setup.hpp"

#include "quarn_core/auth.hpp"
#include "quarn_core/progress.hpp"
#include "quarn_core/server.hpp"
#include "quarn_core/storage_ports.hpp"
#include "quarn_core/vexlo/stores.hpp"

#include "quarn_storage/hash.hpp"

#include "quarn_async/notify.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <sys/stat.h>

#include <array>
#include <atomic>

namespace quarn_core::host::vexlo {

namespace outbox = vexlo_protocol::pair::outbox;
namespace handoff = vexlo_protocol::pair::handoff;
using Kind = outbox::SendError::Kind;

namespace {

constexpr std::uint64_t kHashBound = 268'435'456;

// The outbox's tokens in the Core's secret store, under the outbox's entry names.
class Tokens final : public vexlo_protocol::pair::store::TokenStore {
public:
    explicit Tokens(std::shared_ptr<const quarn_storage::secrets::SecretStore> secrets) {
        if (secrets)
            tokens_.emplace(
                std::make_shared<quarn_core::storage_ports::Secrets>(std::move(secrets)));
    }
    std::expected<std::optional<std::string>, std::string> get(std::string_view name) override {
        if (!tokens_) return std::unexpected(std::string("secret storage is unavailable"));
        return tokens_->get(name);
    }
    std::expected<void, std::string> set(std::string_view name, std::string_view value) override {
        if (!tokens_) return std::unexpected(std::string("secret storage is unavailable"));
        return tokens_->set(name, value);
    }
    std::expected<void, std::string> remove(std::string_view name) override {
        if (!tokens_) return std::unexpected(std::string("secret storage is unavailable"));
        return tokens_->remove(name);
    }

private:
    std::optional<quarn_core::vexlo::stores::SecretTokens> tokens_;
};

// The sibling listener: a Core server of its own that serves only the sibling routes.
class CoreLink final : public RunningLink {
public:
    CoreLink(vexlo_protocol::pair::link::LinkConfig config, quarn_core::server::RunningCore core,
             std::uint16_t port)
        : config_(std::move(config)), core_(std::move(core)), port_(port) {}
    std::uint16_t port() const override { return port_; }
    boost::asio::awaitable<void> stop() override {
        vexlo_protocol::pair::link::withdraw(config_);
        if (auto stopped = co_await core_.shutdown(); !stopped)
            quarn_log::warn("vexlo_protocol::pair::link",
                            "vexlo listener ended with " + stopped.error().display());
    }

private:
    vexlo_protocol::pair::link::LinkConfig config_;
    quarn_core::server::RunningCore core_;
    std::uint16_t port_;
};

// One hand-off's steps on the bus as "vexlo:handoff-progress", through the shared throttle: a
// new step passes at once, the repeated waits for a launched sibling about ten times a second,
// and the end always.
class HandoffProgress {
public:
    HandoffProgress(std::shared_ptr<const quarn_core::events::EventBus> bus, std::string sibling,
                    const handoff::Handoff& h)
        : bus_(std::move(bus)), sibling_(std::move(sibling)), handoff_id_(h.handoff_id),
          verb_(h.verb) {}

    void step(std::string_view name) {
        static constexpr std::array<std::string_view, 4> kSteps{"finding", "starting", "pairing",
                                                                "sending"};
        std::uint64_t stage = kSteps.size();
        for (std::size_t i = 0; i < kSteps.size(); ++i)
            if (kSteps[i] == name) stage = i;
        if (throttle_.admit(stage, false)) publish(name, {});
    }

    void finish(const SendResult& outcome) {
        std::string_view end = "delivered";
        std::string error;
        if (!outcome) {
            end = outcome.error().kind == Kind::Cancelled ? "cancelled" : "failed";
            error = outcome.error().code() + ": " + outcome.error().message();
        }
        if (throttle_.admit(kEnd, true)) publish(end, error);
    }

private:
    static constexpr std::uint64_t kEnd = 100;

    void publish(std::string_view step, const std::string& error) const {
        if (!bus_) return;
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - started_);
        quarn_json::Object o;
        o.emplace("handoffId", handoff_id_);
        o.emplace("siblingId", sibling_);
        o.emplace("verb", verb_);
        o.emplace("step", std::string(step));
        o.emplace("elapsedMs",
                  static_cast<std::uint64_t>(std::max<std::int64_t>(0, elapsed.count())));
        if (!error.empty()) o.emplace("error", error);
        bus_->publish("vexlo:handoff-progress", quarn_json::Value(std::move(o)));
    }

    std::shared_ptr<const quarn_core::events::EventBus> bus_;
    std::string sibling_;
    std::string handoff_id_;
    std::string verb_;
    std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
    quarn_core::progress::Throttle throttle_;
};

SendResult cancelled_send(const std::string& sibling_id) {
    return std::unexpected(outbox::SendError{Kind::Cancelled, sibling_id, {}, {}});
}

} // namespace

// One send in flight: the caller waits for its result or its cancellation, whichever is first.
struct VexloSetup::Flight {
    std::atomic<bool> cancelled{false};
    quarn_async::Notify changed;
    std::mutex mutex; // guards `result`
    std::optional<SendResult> result;
};

std::shared_ptr<VexloSetup>
VexloSetup::make(vexlo_protocol::pair::link::LinkConfig config,
                 std::shared_ptr<vexlo_protocol::pair::seams::Consent> consent,
                 std::shared_ptr<vexlo_protocol::pair::launch::PairConfirm> confirm,
                 Options options) {
    if (!options.launcher)
        options.launcher = std::make_shared<vexlo_protocol::pair::launch::SpawnLauncher>();
    if (!options.clock) options.clock = std::make_shared<vexlo_pending::SystemClock>();
    return std::shared_ptr<VexloSetup>(new VexloSetup(std::move(config), std::move(consent),
                                                      std::move(confirm), std::move(options)));
}

std::shared_ptr<VexloSetup>
VexloSetup::make(vexlo_protocol::pair::link::LinkConfig config,
                 std::shared_ptr<vexlo_protocol::pair::seams::Consent> consent,
                 std::shared_ptr<vexlo_protocol::pair::launch::PairConfirm> confirm) {
    return make(std::move(config), std::move(consent), std::move(confirm), Options{});
}

VexloSetup::VexloSetup(vexlo_protocol::pair::link::LinkConfig config,
                       std::shared_ptr<vexlo_protocol::pair::seams::Consent> consent,
                       std::shared_ptr<vexlo_protocol::pair::launch::PairConfirm> confirm,
                       Options options)
    : config_(std::move(config)), consent_(std::move(consent)), confirm_(std::move(confirm)),
      options_(std::move(options)) {}

void VexloSetup::attach(HostContext context) {
    outbox_ = std::make_shared<outbox::Outbox>(config_.roots, config_.manifest, options_.launcher,
                                               confirm_, std::make_shared<Tokens>(context.secrets),
                                               correlations_);
    host_ = std::move(context);
}

std::shared_ptr<const quarn_core::events::EventBus> VexloSetup::bus() const {
    if (!host_ || !host_->events) return nullptr;
    return host_->events->get();
}

boost::asio::awaitable<std::expected<std::unique_ptr<RunningLink>, std::string>>
VexloSetup::start_link() {
    using Result = std::expected<std::unique_ptr<RunningLink>, std::string>;
    if (!host_) co_return Result(std::unexpect, "vexlo listener: the sibling setup has no host");
    auto verbs = std::make_shared<vexlo_verbs::QuarnVerbs>(host_->library, correlations_, bus());
    quarn_core::vexlo::VexloRoutes::Options route_options;
    route_options.roots = config_.roots;
    route_options.consent_wait = options_.consent_wait;
    auto routes = quarn_core::vexlo::VexloRoutes::make(host_->data_dir, std::nullopt, consent_,
                                                       verbs, route_options);
    if (!routes) co_return Result(std::unexpect, "vexlo listener: " + routes.error());
    if (auto registered = vexlo_protocol::pair::link::register_manifest(config_); !registered)
        co_return Result(std::unexpect, registered.error().text());
    boost::system::error_code ec;
    boost::asio::ip::tcp::acceptor acceptor(host_->executor);
    const boost::asio::ip::tcp::endpoint where(boost::asio::ip::address_v4::loopback(), 0);
    acceptor.open(where.protocol(), ec);
    if (!ec) acceptor.bind(where, ec);
    if (!ec) acceptor.listen(boost::asio::socket_base::max_listen_connections, ec);
    if (ec) co_return Result(std::unexpect, "vexlo listener: " + ec.message());
    const auto port = acceptor.local_endpoint(ec).port();
    // A registry and bus of its own and a session token nobody is given: only the sibling
    // routes answer here.
    auto state = quarn_core::server::CoreState::create(
        quarn_core::registry::Registry::create(), quarn_core::events::EventBus(),
        quarn_core::auth::generate_token(), quarn_core::origin::OriginPolicy::defaults(), port);
    auto served = quarn_core::server::serve_state(std::move(acceptor), state.with_vexlo(*routes));
    if (!served) co_return Result(std::unexpect, "vexlo listener: " + served.error().display());
    // Ready before the advert is out: a sibling or the page may act as soon as it is.
    {
        std::lock_guard lock(mutex_);
        routes_ = *routes;
        pending_ = std::make_shared<vexlo_pending::Pending>(options_.clock);
    }
    auto advert = vexlo_protocol::pair::link::advertise(config_, port, (*routes)->intro());
    if (!advert) {
        {
            std::lock_guard lock(mutex_);
            routes_.reset();
            pending_.reset();
        }
        (void)co_await served->shutdown();
        co_return Result(std::unexpect, advert.error().text());
    }
    co_return Result(std::make_unique<CoreLink>(config_, std::move(*served), port));
}

void VexloSetup::sweep(const quarn_core::events::EventBus* bus) {
    if (auto pending = vexlo_pending()) pending->sweep(bus);
}

std::shared_ptr<quarn_core::vexlo::VexloRoutes> VexloSetup::vexlo_routes() const {
    std::lock_guard lock(mutex_);
    return routes_;
}

std::shared_ptr<vexlo_pending::Pending> VexloSetup::vexlo_pending() const {
    std::lock_guard lock(mutex_);
    return pending_;
}

boost::asio::awaitable<SendResult> VexloSetup::vexlo_send(std::string sibling_id,
                                                          handoff::Handoff h) {
    auto pending = vexlo_pending();
    if (!outbox_ || !pending || !host_)
        co_return std::unexpected(outbox::SendError{Kind::Disabled, {}, {}, {}});
    auto events = bus();
    pending->sweep(events.get());
    auto flight = std::make_shared<Flight>();
    const std::string handoff_id = h.handoff_id;
    std::multimap<std::string, std::shared_ptr<Flight>>::iterator entry;
    {
        std::lock_guard lock(flights_mutex_);
        entry = flights_.emplace(handoff_id, flight);
    }
    // A task of its own, holding only shared handles: a cancelled caller returns at once while a
    // request already on the wire runs out its deadline there.
    auto run =
        [](std::shared_ptr<outbox::Outbox> box, std::shared_ptr<vexlo_pending::Pending> table,
           std::shared_ptr<const quarn_core::events::EventBus> bus, std::shared_ptr<Flight> flight,
           std::string sibling, handoff::Handoff h) -> boost::asio::awaitable<void> {
        auto progress = std::make_shared<HandoffProgress>(bus, sibling, h);
        outbox::SendWatch watch{[progress](std::string_view step) { progress->step(step); },
                                [flight] { return flight->cancelled.load(); }};
        auto outcome = co_await box->send(sibling, h, std::move(watch));
        // Given up on: not kept for a retry, whatever the sibling did meanwhile.
        if (!outcome && flight->cancelled.load()) outcome = cancelled_send(sibling);
        table->settle(sibling, h, outcome, bus.get());
        progress->finish(outcome);
        {
            std::lock_guard lock(flight->mutex);
            flight->result = std::move(outcome);
        }
        flight->changed.notify_all();
    };
    boost::asio::co_spawn(host_->executor,
                          run(outbox_, pending, events, flight, sibling_id, std::move(h)),
                          boost::asio::detached);
    std::optional<SendResult> result;
    for (;;) {
        const auto seen = flight->changed.epoch();
        {
            std::lock_guard lock(flight->mutex);
            if (flight->result) result = flight->result;
        }
        if (result || flight->cancelled.load()) break;
        co_await flight->changed.wait_after(seen);
    }
    {
        std::lock_guard lock(flights_mutex_);
        flights_.erase(entry);
    }
    if (result) co_return std::move(*result);
    co_return cancelled_send(sibling_id);
}

bool VexloSetup::cancel(const std::string& handoff_id) {
    std::vector<std::shared_ptr<Flight>> found;
    {
        std::lock_guard lock(flights_mutex_);
        for (auto [it, end] = flights_.equal_range(handoff_id); it != end; ++it)
            found.push_back(it->second);
    }
    for (const auto& flight : found) {
        flight->cancelled.store(true);
        flight->changed.notify_all();
    }
    bool kept = false;
    if (auto pending = vexlo_pending())
        if (auto entry = pending->get(handoff_id)) {
            auto events = bus();
            pending->settle(entry->first, entry->second, cancelled_send(entry->first),
                            events.get());
            kept = true;
        }
    return kept || !found.empty();
}

boost::asio::awaitable<SendResult> VexloSetup::open_track_in(std::string sibling_id,
                                                             std::string track_id) {
    if (!host_ || !host_->library)
        co_return std::unexpected(outbox::SendError{Kind::Disabled, {}, {}, {}});
    const auto no_track = [&](std::string reason) {
        return SendResult(std::unexpect,
                          outbox::SendError{Kind::NoSuchTrack, track_id + ": " + reason, {}, {}});
    };
    auto tracks = co_await host_->library->list_tracks();
    if (!tracks) co_return no_track(tracks.error().display());
    const quarn_contract::library::LibraryTrack* track = nullptr;
    for (const auto& t : *tracks)
        if (t.id == track_id) {
            track = &t;
            break;
        }
    if (!track) co_return no_track("\"not in the library\"");
    auto audio = co_await host_->library->track_audio_file(track_id);
    if (!audio) co_return no_track(audio.error().display());
    struct stat st {};
    if (::stat(audio->c_str(), &st) != 0)
        co_return no_track(std::error_code(errno, std::generic_category()).message());
    handoff::TrackAsset asset;
    asset.kind = "track";
    asset.ref = "quarn:track:" + track_id;
    asset.title = track->name;
    asset.format = track->format;
    asset.size_bytes = static_cast<std::uint64_t>(st.st_size);
    asset.duration_sec = track->duration_sec;
    if (asset.size_bytes <= kHashBound)
        if (auto hashed = co_await quarn_storage::hash::sha256_file(*audio); hashed)
            asset.sha256 = hashed->digest;
    co_return co_await vexlo_send(std::move(sibling_id),
                                  handoff::Handoff::track_open(asset, *audio, true));
}

boost::asio::awaitable<SendResult> VexloSetup::vexlo_retry(std::string handoff_id) {
    auto pending = vexlo_pending();
    if (!pending) co_return std::unexpected(outbox::SendError{Kind::Disabled, {}, {}, {}});
    auto events = bus();
    pending->sweep(events.get());
    auto kept = pending->get(handoff_id);
    if (!kept) co_return std::unexpected(outbox::SendError{Kind::NoPending, handoff_id, {}, {}});
    co_return co_await vexlo_send(std::move(kept->first), std::move(kept->second));
}

std::expected<quarn_json::Value, std::string> delivered(const SendResult& outcome) {
    if (!outcome) return std::unexpected(outcome.error().code() + ": " + outcome.error().message());
    quarn_json::Object o;
    o.emplace("handoffId", outcome->handoff_id);
    o.emplace("state", outcome->state);
    o.emplace("replayed", outcome->replayed);
    return quarn_json::Value(std::move(o));
}

} // namespace quarn_core::host::vexlo
