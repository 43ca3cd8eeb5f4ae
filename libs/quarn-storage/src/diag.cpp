#include "quarn_storage/diag.hpp"

#include "diag/gzip.hpp"
#include "quarn_async/blocking.hpp"
#include "quarn_contract/jsstr/value.hpp"
#include "quarn_json/ascii.hpp"
#include "quarn_json/reader.hpp"
#include "quarn_json/writer.hpp"
#include "quarn_storage/diag/profile.hpp"
#include "quarn_storage/http/client.hpp"
#include "text_util.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>

namespace quarn_storage::diag {
namespace asio = boost::asio;

DiagEndpoint diag_endpoint_of(std::shared_ptr<const endpoints::Endpoints> endpoints) {
    return [endpoints = std::move(endpoints)] {
        return endpoints->service_endpoint(endpoints::ServiceKind::DiagUpload);
    };
}

// What an upload needs, shared with background tasks so that they never keep the service
// itself alive.
struct Diagnostics::Uploader {
    DiagEndpoint endpoint;
    std::shared_ptr<DiagTransport> transport;

    // Compresses and posts one object, then reads the service's answer.
    asio::awaitable<std::expected<std::string, DiagError>> upload(quarn_json::Value object,
                                                                  std::string url) const {
        const std::string text = quarn_json::to_string(object);
        auto body = gzip(text, 6);
        if (!body) co_return std::unexpected(DiagError::Transport{body.error()});
        http::HeaderList headers{{"Content-Type", "application/gzip"},
                                 {"Content-Encoding", "gzip"}};
        auto posting = transport->post(std::move(url), std::move(headers), std::move(*body));
        auto reply = co_await std::move(posting);
        if (!reply) co_return std::unexpected(DiagError::Transport{reply.error()});
        if (reply->status < 200 || reply->status > 299) {
            co_return std::unexpected(DiagError::Http{reply->status});
        }
        quarn_json::ParseOptions lenient;
        lenient.duplicates =
            quarn_json::DuplicateKeys::LastWins; // a repeated member: the last wins
        auto parsed = quarn_json::parse(reply->body, lenient);
        if (!parsed) co_return std::unexpected(DiagError::NotJson{parsed.error().display()});
        if (!parsed->is_object()) co_return std::unexpected(DiagError::NotJson{"not an object"});
        const auto& o = parsed->get_object();
        const quarn_json::Value* ref = o.if_contains("ref");
        if (ref && ref->is_string() && !ref->get_string().empty() && truthy(o.if_contains("ok"))) {
            co_return std::string(ref->get_string());
        }
        const quarn_json::Value* error = o.if_contains("error");
        if (error && !error->is_null()) {
            co_return std::unexpected(
                DiagError::Rejected{quarn_contract::jsstr::js_string(*error)});
        }
        co_return std::unexpected(DiagError::Rejected{"upload rejected"});
    }

    // A stream batch: every failure, including a build without an address, is dropped. The
    // task owns its uploader, which may outlive the service.
    static asio::awaitable<void> upload_quietly(std::shared_ptr<const Uploader> self,
                                                quarn_json::Value object) {
        auto url = self->endpoint ? self->endpoint() : std::nullopt;
        if (!url) co_return;
        try {
            auto sending = self->upload(std::move(object), std::move(*url));
            (void)co_await std::move(sending);
        } catch (const std::exception&) {
            // Cancelled with the run time; nothing to report.
        }
    }
};

// The periodic task: aborted through its cancellation signal on its own strand.
struct Diagnostics::Task {
    asio::strand<asio::any_io_executor> strand;
    asio::cancellation_signal signal;
    std::atomic<bool> stopped{false};

    explicit Task(asio::any_io_executor ex) : strand(asio::make_strand(ex)) {}

    void abort(const std::shared_ptr<Task>& self) {
        stopped = true;
        asio::post(strand, [self] { self->signal.emit(asio::cancellation_type::terminal); });
    }
};

namespace {

using quarn_storage::detail::text::rfc3339_millis;

class SteadySleeper final : public Sleeper {
public:
    asio::awaitable<void> sleep(std::chrono::milliseconds duration) override {
        asio::steady_timer timer(co_await asio::this_coro::executor, duration);
        co_await timer.async_wait(asio::use_awaitable);
    }
};

asio::awaitable<void> tick_loop(std::weak_ptr<Diagnostics> weak, std::shared_ptr<Sleeper> sleeper,
                                std::chrono::milliseconds period,
                                std::shared_ptr<std::atomic<bool>> stopped) {
    try {
        for (;;) {
            co_await sleeper->sleep(period);
            if (stopped->load()) co_return;
            auto self = weak.lock();
            if (!self) co_return;
            // The batch reads the profile's files: off the run time's threads.
            auto tick = [self = std::move(self)] { self->stream_batch("tick"); };
            co_await quarn_async::run_blocking(std::move(tick));
        }
    } catch (const std::exception&) {
        // Aborted.
    }
}

// A failed write is ignored: the reference stays the last one that reached the file.
void write_text_file(const std::filesystem::path& file, std::string_view text) {
    (void)profile::write_file(file, text);
}

} // namespace

bool is_diag_ref(std::string_view text) {
    constexpr std::string_view prefix = "diag-";
    if (!text.starts_with(prefix)) return false;
    const std::string_view digits = text.substr(prefix.size());
    if (digits.size() < 6 || digits.size() > 64) return false;
    return quarn_json::ascii::is_lower_hex(digits);
}

bool truthy(const quarn_json::Value* v) {
    if (v == nullptr) return false;
    switch (v->kind()) {
    case boost::json::kind::null:
        return false;
    case boost::json::kind::bool_:
        return v->get_bool();
    case boost::json::kind::int64:
        return v->get_int64() != 0;
    case boost::json::kind::uint64:
        return v->get_uint64() != 0;
    case boost::json::kind::double_:
        return v->get_double() != 0 && !std::isnan(v->get_double());
    case boost::json::kind::string:
        return !v->get_string().empty();
    default:
        return true;
    }
}

bool truthy(const std::optional<quarn_json::Value>& v) {
    return truthy(v ? &*v : nullptr);
}

std::string DiagError::display() const {
    struct Visit {
        std::string operator()(const Off&) const { return std::string(kOffText); }
        std::string operator()(const NotConfigured&) const {
            return std::string(kNotConfiguredText);
        }
        std::string operator()(const Http& e) const {
            return fmt::format("upload failed: HTTP {}", e.status);
        }
        std::string operator()(const Rejected& e) const { return e.text; }
        std::string operator()(const Transport& e) const { return e.text; }
        std::string operator()(const NotJson& e) const {
            return "upload response was not JSON: " + e.text;
        }
        std::string operator()(const Bundle& e) const {
            return "could not build the diagnostics bundle: " + e.message;
        }
        std::string operator()(const Source& e) const { return e.text; }
    };
    return std::visit(Visit{}, value_);
}

http::HttpPolicy diag_upload_policy() {
    http::HttpPolicy p;
    p.max_bytes = kUploadReplyCap;
    p.timeout = http::HttpTimeout::no_limit();
    p.name = "diag-upload";
    p.default_headers = {{"Content-Type", "application/gzip"}, {"Content-Encoding", "gzip"}};
    p.follow_redirects = false;
    p.deadline = kUploadDeadline;
    return p;
}

std::expected<std::shared_ptr<HttpDiagTransport>, std::string> HttpDiagTransport::create() {
    auto client = http::client::HttpClient::create();
    if (!client) return std::unexpected(client.error().display());
    return std::make_shared<HttpDiagTransport>(std::move(*client));
}

HttpDiagTransport::HttpDiagTransport(std::shared_ptr<http::HttpTransport> http,
                                     http::HttpPolicy policy, http::ExchangePace pace)
    : http_(std::move(http)), policy_(std::move(policy)), pace_(pace) {}

asio::awaitable<std::expected<DiagHttpResponse, std::string>>
HttpDiagTransport::post(std::string url, http::HeaderList headers, std::string body) {
    http::HttpRequest request = http::HttpRequest::post(std::move(url), std::move(body));
    request.headers = std::move(headers);
    http::HttpPolicy policy = policy_;
    policy.deadline = std::min(policy.deadline, pace_.deadline_for(request.body->size()));
    auto sending = http::send(*http_, std::move(policy), std::move(request));
    auto reply = co_await std::move(sending);
    if (!reply) co_return std::unexpected(reply.error().display());
    co_return DiagHttpResponse{reply->status, std::move(reply->body)};
}

std::shared_ptr<Sleeper> steady_sleeper() {
    return std::make_shared<SteadySleeper>();
}

// ---- The service -----------------------------------------------------------------------------

std::shared_ptr<Diagnostics>
Diagnostics::create(asio::any_io_executor runtime, std::filesystem::path profile_dir,
                    DiagEndpoint endpoint, std::shared_ptr<logger::Logger> logger,
                    std::shared_ptr<DiagTransport> transport, std::shared_ptr<BundleSource> source,
                    DiagTiming timing, std::shared_ptr<Sleeper> sleeper) {
    auto d = std::shared_ptr<Diagnostics>(new Diagnostics());
    d->runtime_ = std::move(runtime);
    d->profile_dir_ = std::move(profile_dir);
    profile::sweep_temporaries(d->profile_dir_);
    d->uploader_ = std::make_shared<Uploader>(Uploader{std::move(endpoint), std::move(transport)});
    d->logger_ = std::move(logger);
    d->source_ = std::move(source);
    d->sleeper_ = sleeper ? std::move(sleeper) : steady_sleeper();
    d->timing_ = timing;
    return d;
}

void Diagnostics::init(const std::shared_ptr<Diagnostics>& self) {
    std::weak_ptr<Diagnostics> weak = self;
    self->logger_->set_error_hook([weak] {
        if (auto s = weak.lock()) s->on_error_event();
    });
    self->restart_streaming();
}

Diagnostics::~Diagnostics() {
    std::lock_guard lock(mutex_);
    stop_task_locked();
}

DiagLevel Diagnostics::get_level() const {
    return profile::read_level(profile_dir_);
}

std::expected<void, std::string> Diagnostics::set_level(DiagLevel level) {
    auto written = profile::write_level(profile_dir_, level);
    restart_streaming();
    return written;
}

void Diagnostics::stop_task_locked() {
    if (task_) {
        task_->abort(task_);
        task_.reset();
    }
}

void Diagnostics::restart_streaming() {
    // Read before taking the lock: no file I/O under it.
    const DiagLevel level = get_level();
    std::lock_guard lock(mutex_);
    stop_task_locked();
    if (level != DiagLevel::Verbose) return;
    auto task = std::make_shared<Task>(runtime_);
    auto stopped = std::shared_ptr<std::atomic<bool>>(task, &task->stopped);
    asio::co_spawn(task->strand,
                   tick_loop(weak_from_this(), sleeper_, timing_.tick_period, std::move(stopped)),
                   asio::bind_cancellation_slot(task->signal.slot(), asio::detached));
    task_ = std::move(task);
}

std::optional<quarn_json::Value> Diagnostics::build_batch(std::string_view reason,
                                                          bool skip_if_empty) {
    const DiagLevel level = get_level();
    if (level == DiagLevel::Off) return std::nullopt;
    std::vector<std::string> lines;
    {
        std::lock_guard lock(mutex_);
        auto [fresh, seq] = logger_->events_since(last_seq_);
        if (fresh.empty() && (reason == "tick" || skip_if_empty)) return std::nullopt;
        last_seq_ = seq;
        lines = std::move(fresh);
    }
    quarn_json::Array events;
    events.reserve(lines.size());
    for (const auto& line : lines)
        events.emplace_back(boost::json::string_view(line));
    quarn_json::Object batch;
    batch.emplace("schema", std::uint64_t{1});
    batch.emplace("kind", "stream");
    batch.emplace("reason", boost::json::string_view(reason));
    batch.emplace("installId", bundle::get_install_id(profile_dir_));
    batch.emplace("level", redact::level_name(level));
    batch.emplace("sentAt", rfc3339_millis(std::chrono::system_clock::now()));
    batch.emplace("events", std::move(events));
    return redact::redact_value(quarn_json::Value(std::move(batch)), level);
}

void Diagnostics::stream_batch(std::string_view reason) {
    auto batch = build_batch(reason, false);
    if (!batch) return;
    asio::co_spawn(runtime_, Uploader::upload_quietly(uploader_, std::move(*batch)),
                   asio::detached);
}

namespace {

// Uploads an error batch, then keeps quiet for the gap; error events that arrived meanwhile go
// out together in the next batch, and so on until none are pending.
asio::awaitable<void> error_flow(std::weak_ptr<Diagnostics> weak,
                                 std::shared_ptr<const Diagnostics::Uploader> uploader,
                                 std::shared_ptr<Sleeper> sleeper, std::chrono::milliseconds gap,
                                 std::optional<quarn_json::Value> batch,
                                 std::function<std::optional<std::optional<quarn_json::Value>>(
                                     const std::shared_ptr<Diagnostics>&)>
                                     next_batch) {
    for (;;) {
        if (batch) {
            auto sending = Diagnostics::Uploader::upload_quietly(uploader, std::move(*batch));
            co_await std::move(sending);
        }
        try {
            co_await sleeper->sleep(gap);
        } catch (const std::exception&) {
            co_return;
        }
        auto self = weak.lock();
        if (!self) co_return;
        auto build = [self, &next_batch] { return next_batch(self); };
        std::optional<std::optional<quarn_json::Value>> next =
            co_await quarn_async::run_blocking(std::move(build));
        if (!next) co_return; // nothing pending: the flow is over
        batch = std::move(*next);
    }
}

} // namespace

void Diagnostics::on_error_event() {
    {
        std::lock_guard lock(mutex_);
        if (error_busy_) {
            error_pending_ = true;
            return;
        }
        error_busy_ = true;
    }
    auto batch = build_batch("error", false);
    if (!batch) {
        std::lock_guard lock(mutex_);
        error_busy_ = false;
        return;
    }
    // Outer none: nothing was pending, the flow ends (and the next error starts a new one).
    // Inner none: pending lines were already sent by another batch; keep waiting.
    auto next_batch = [](const std::shared_ptr<Diagnostics>& self)
        -> std::optional<std::optional<quarn_json::Value>> {
        {
            std::lock_guard lock(self->mutex_);
            if (!self->error_pending_) {
                self->error_busy_ = false;
                return std::nullopt;
            }
            self->error_pending_ = false;
        }
        return std::optional<quarn_json::Value>(self->build_batch("error", true));
    };
    asio::co_spawn(runtime_,
                   error_flow(weak_from_this(), uploader_, sleeper_, timing_.error_gap,
                              std::move(batch), std::move(next_batch)),
                   asio::detached);
}

void Diagnostics::report_crash(std::string_view kind, std::string_view detail) {
    logger_->log(logger::LogLevel::Error, "uncaught " + std::string(kind),
                 {{"error", quarn_json::Value(boost::json::string_view(detail))}});
    stream_batch("crash");
}

asio::awaitable<std::expected<SendResult, DiagError>>
Diagnostics::send(std::optional<std::string> note) {
    auto self = shared_from_this();
    auto read_level = [self] { return self->get_level(); };
    const DiagLevel level = co_await quarn_async::run_blocking(std::move(read_level));
    if (level == DiagLevel::Off) co_return std::unexpected(DiagError::Off{});

    auto collecting = source_->collect();
    auto inputs = co_await std::move(collecting);
    if (!inputs) co_return std::unexpected(DiagError::Source{inputs.error()});

    auto build = [self, level, note = std::move(note), inputs = std::move(*inputs)]() mutable {
        return bundle::build_bundle(self->profile_dir_, level, std::move(note), std::move(inputs));
    };
    auto built = co_await quarn_async::run_blocking(std::move(build));
    if (!built) co_return std::unexpected(DiagError::Bundle{built.error().display()});
    quarn_json::Value object = quarn_json::to_value(*built);

    auto url = uploader_->endpoint ? uploader_->endpoint() : std::nullopt;
    if (!url) co_return std::unexpected(DiagError::NotConfigured{});
    auto uploading = uploader_->upload(std::move(object), std::move(*url)); // `self` holds it
    auto ref = co_await std::move(uploading);
    if (!ref) co_return std::unexpected(std::move(ref.error()));

    auto remember = [self, r = *ref] { self->remember_ref(r); };
    co_await quarn_async::run_blocking(std::move(remember));
    logger_->info(
        "diagnostics bundle sent",
        {{"ref", quarn_json::Value(boost::json::string_view(*ref))},
         {"level", quarn_json::Value(boost::json::string_view(redact::level_name(level)))}});
    co_return SendResult{std::move(*ref)};
}

void Diagnostics::remember_ref(std::string_view ref) {
    if (!is_diag_ref(ref)) return;
    write_text_file(profile_dir_ / profile::kLastRefFile, ref);
}

std::optional<std::string> Diagnostics::last_diag_ref() const {
    return profile::read_last_diag_ref(profile_dir_);
}

} // namespace quarn_storage::diag
