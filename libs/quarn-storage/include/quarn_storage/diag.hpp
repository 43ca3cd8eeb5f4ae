#pragma once
// The diagnostics service: the user's opt-in link to the maker's diagnostics service. At the
// "errors" and "verbose" levels new Core log lines are sent as gzip-compressed, redacted JSON
// batches (at once after an error, after a crash, and every 30 s when verbose); on request a
// full bundle with an optional note is sent and the reference the service answers is kept for
// the feedback link.
//
//   auto diag = Diagnostics::create(runtime, data_dir, endpoint, logger, transport, source);
//   Diagnostics::init(diag);            // error hook + periodic stream for the stored level
//   auto sent = co_await diag->send(note);
//
// Error batches are coalesced: while one is being uploaded, and for a short gap after it,
// further error events only mark that more lines wait, and they go out together in one batch,
// so a component failing in a loop cannot start an upload per error.
#include "quarn_storage/diag/bundle.hpp"
#include "quarn_storage/diag/redact.hpp"
#include "quarn_storage/endpoints.hpp"
#include "quarn_storage/http.hpp"
#include "quarn_storage/logger.hpp"

#include "quarn_json/codec.hpp"
#include "quarn_json/error.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace quarn_storage::diag {

using redact::DiagLevel;

// The shape of a report reference: "diag-" and 6 to 64 lower-case hexadecimal digits.
inline constexpr std::string_view REF_RE = "^diag-[0-9a-f]{6,64}$";
bool is_diag_ref(std::string_view text);

// The renderer's truthiness: false for an absent value, null, false, either zero, NaN and "";
// true for everything else.
bool truthy(const quarn_json::Value* value);
bool truthy(const std::optional<quarn_json::Value>& value);

struct DiagHttpResponse {
    std::uint16_t status = 0;
    std::string body;
};

// How uploads are posted.
class DiagTransport {
public:
    virtual ~DiagTransport() = default;
    // The status and complete body, or an error text.
    virtual boost::asio::awaitable<std::expected<DiagHttpResponse, std::string>>
    post(std::string url, http::HeaderList headers, std::string body) = 0;
};

// The request policy of uploads: no redirects, the idle limit of every policy, a cap on the
// reply, which is a small JSON object, and kUploadDeadline for the whole exchange.
http::HttpPolicy diag_upload_policy();
inline constexpr std::uint64_t kUploadReplyCap = 1024 * 1024;
inline constexpr std::chrono::milliseconds kUploadDeadline{std::chrono::minutes(5)};
// What one upload may take by its size: a batch of log lines is small and ends within the floor;
// a full bundle gets time for its bytes at a slow uplink's pace, up to kUploadDeadline. A peer
// that holds the reply back, a byte now and then, is cut off as soon as that time is up.
inline constexpr http::ExchangePace kUploadPace{
    .floor = std::chrono::seconds(30), .bytes_per_second = 32 * 1024, .cap = kUploadDeadline};

// Uploads through the outbound HTTP client.
class HttpDiagTransport final : public DiagTransport {
public:
    // Over a new http::client::HttpClient; the client error's text when it cannot be made.
    static std::expected<std::shared_ptr<HttpDiagTransport>, std::string> create();
    // Each post runs under the policy with its deadline shortened to what `pace` gives the
    // post's body.
    explicit HttpDiagTransport(std::shared_ptr<http::HttpTransport> http,
                               http::HttpPolicy policy = diag_upload_policy(),
                               http::ExchangePace pace = kUploadPace);

    boost::asio::awaitable<std::expected<DiagHttpResponse, std::string>>
    post(std::string url, http::HeaderList headers, std::string body) override;

private:
    std::shared_ptr<http::HttpTransport> http_;
    http::HttpPolicy policy_;
    http::ExchangePace pace_;
};

inline constexpr std::string_view kOffText =
    "diagnostics are off \xE2\x80\x94 turn them on in Settings first";
inline constexpr std::string_view kNotConfiguredText =
    "Diagnostics uploads are not available in this build.";

class DiagError {
public:
    struct Off {
        friend bool operator==(const Off&, const Off&) = default;
    };
    struct NotConfigured {
        friend bool operator==(const NotConfigured&, const NotConfigured&) = default;
    };
    struct Http {
        std::uint16_t status;
        friend bool operator==(const Http&, const Http&) = default;
    };
    struct Rejected {
        std::string text;
        friend bool operator==(const Rejected&, const Rejected&) = default;
    };
    struct Transport {
        std::string text;
        friend bool operator==(const Transport&, const Transport&) = default;
    };
    struct NotJson {
        std::string text;
        friend bool operator==(const NotJson&, const NotJson&) = default;
    };
    struct Bundle {
        std::string message; // the JSON reader's or writer's message
        friend bool operator==(const Bundle&, const Bundle&) = default;
    };
    struct Source {
        std::string text;
        friend bool operator==(const Source&, const Source&) = default;
    };
    using Variant =
        std::variant<Off, NotConfigured, Http, Rejected, Transport, NotJson, Bundle, Source>;

    template <class V>
    requires std::is_constructible_v<Variant, V&&> DiagError(V&& v) : value_(std::forward<V>(v)) {}

    const Variant& variant() const noexcept { return value_; }
    template <class V> const V* get() const noexcept { return std::get_if<V>(&value_); }

    // The text channels show to the user.
    std::string display() const;

    friend bool operator==(const DiagError&, const DiagError&) = default;

private:
    Variant value_;
};

struct SendResult {
    std::string ref;
    static constexpr std::string_view json_name = "SendResult";
    template <class = void> static constexpr auto json_fields() {
        return quarn_json::Fields{quarn_json::field("ref", &SendResult::ref)};
    }
};

// The diagnostics upload address of this build, read afresh on each call; none when uploads are
// not available in this build.
using DiagEndpoint = std::function<std::optional<std::string>()>;

// The upload address the service endpoints give this build (the endpoints are shared and read
// afresh on each call, so an environment change is seen).
DiagEndpoint diag_endpoint_of(std::shared_ptr<const endpoints::Endpoints> endpoints);

// Waits of the periodic and coalescing tasks, injected so tests decide when time passes.
class Sleeper {
public:
    virtual ~Sleeper() = default;
    // Cancellable like any Asio wait.
    virtual boost::asio::awaitable<void> sleep(std::chrono::milliseconds duration) = 0;
};

// A steady_timer on the awaiting coroutine's executor.
std::shared_ptr<Sleeper> steady_sleeper();

struct DiagTiming {
    std::chrono::milliseconds tick_period{30'000};
    // Quiet time after an error batch before the next one may start.
    std::chrono::milliseconds error_gap{10'000};
};

// Shared by handle. Tasks and the logger's hook hold weak references only; dropping the last
// handle aborts the periodic task. Drop it before the run time it was made with is destroyed.
class Diagnostics : public std::enable_shared_from_this<Diagnostics> {
public:
    // Touches nothing; no task runs until init.
    static std::shared_ptr<Diagnostics>
    create(boost::asio::any_io_executor runtime, std::filesystem::path profile_dir,
           DiagEndpoint endpoint, std::shared_ptr<logger::Logger> logger,
           std::shared_ptr<DiagTransport> transport, std::shared_ptr<BundleSource> source,
           DiagTiming timing = {}, std::shared_ptr<Sleeper> sleeper = nullptr);
    // Installs the logger's error hook and starts streaming for the stored level.
    static void init(const std::shared_ptr<Diagnostics>& self);
    ~Diagnostics();
    Diagnostics(const Diagnostics&) = delete;
    Diagnostics& operator=(const Diagnostics&) = delete;

    DiagLevel get_level() const;
    // Replaces "diag-level" atomically and restarts streaming. A failed write leaves the old
    // level in force and gives "could not save the diagnostics level: " and the system's text,
    // so a screen never shows a level the service is not using.
    std::expected<void, std::string> set_level(DiagLevel level);
    // Stops the periodic task and starts a new one (first tick one period from now) when the
    // level is verbose.
    void restart_streaming();
    // Takes the log lines logged since the previous batch, builds and redacts the batch on this
    // thread and uploads it in the background (failures are dropped). An idle "tick" sends
    // nothing; other reasons always send.
    void stream_batch(std::string_view reason);
    // Logs "uncaught <kind>" as an error with the detail, then streams a "crash" batch.
    void report_crash(std::string_view kind, std::string_view detail);
    // Builds, uploads and remembers a diagnostics bundle.
    boost::asio::awaitable<std::expected<SendResult, DiagError>>
    send(std::optional<std::string> note);
    // Stores the reference when it is a valid one; otherwise does nothing.
    void remember_ref(std::string_view ref);
    std::optional<std::string> last_diag_ref() const;

    struct Uploader;

private:
    Diagnostics() = default;
    void on_error_event();
    std::optional<quarn_json::Value> build_batch(std::string_view reason, bool skip_if_empty);
    void stop_task_locked();

    boost::asio::any_io_executor runtime_;
    std::filesystem::path profile_dir_;
    std::shared_ptr<Uploader> uploader_;
    std::shared_ptr<logger::Logger> logger_;
    std::shared_ptr<BundleSource> source_;
    std::shared_ptr<Sleeper> sleeper_;
    DiagTiming timing_;

    struct Task;
    mutable std::mutex mutex_; // guards the fields below; never held across I/O or an upload
    std::shared_ptr<Task> task_;
    std::uint64_t last_seq_ = 0;
    bool error_busy_ = false;    // an error batch is uploading or in its quiet gap
    bool error_pending_ = false; // error events arrived meanwhile
};

} // namespace quarn_storage::diag
