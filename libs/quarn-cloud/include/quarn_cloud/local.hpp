#pragma once
// The language-model server the user runs on this computer (Ollama, LM Studio, llama-server):
// its settings in "local-model.json", the rule that every address points to this computer, the
// model list ("Test connection") and the last model used. The host loads the document once and
// serialises every change behind one lock; no network wait happens under it.
#include "quarn_cloud/error.hpp"

#include "quarn_async/mutex.hpp"
#include "quarn_contract/text_assist.hpp"
#include "quarn_json/value.hpp"
#include "quarn_storage/http.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/url/url.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarn_cloud::local {

namespace ta = quarn_contract::text_assist;

inline constexpr std::string_view kLocalFile = "local-model.json";
inline constexpr std::string_view kLabel = "The local model server";
inline constexpr std::string_view kPortMessage = "enter a port from 1 to 65535";
inline constexpr std::string_view kNotLocal = "the local model address must be on this computer";
inline constexpr std::string_view kTurnOn = "turn on Local model first";
inline constexpr std::string_view kNewerLocal =
    "the local model settings were written by a newer version of Quarn and are left unchanged";

struct LocalSettings {
    std::uint8_t version = 1;
    bool enabled = false;
    ta::LocalHost host = ta::LocalHost::Ipv4Loopback;
    std::uint16_t port = 11434;
    std::vector<std::string> models;
    std::optional<std::string> last_model;
    std::optional<std::string> last_error;
    std::optional<std::int64_t> last_checked_at;

    friend bool operator==(const LocalSettings&, const LocalSettings&) = default;
};

// The document as JSON, keys in the table's order; absent members left out.
quarn_json::Object settings_map(const LocalSettings& settings);

class LocalStore {
public:
    virtual ~LocalStore() = default;
    virtual boost::asio::awaitable<quarn_json::Value> load() const = 0;
    virtual boost::asio::awaitable<CloudResult<void>> save(LocalSettings settings) const = 0;
    virtual boost::asio::awaitable<CloudResult<void>> save_map(quarn_json::Object map) const = 0;
};

// "local-model.json" in the data folder. A document that does not parse is set aside under a
// unique name; one of a newer version is never replaced (saving fails with kNewerLocal).
class FileLocalStore final : public LocalStore {
public:
    // Removes the temporaries a write that died left beside the document.
    explicit FileLocalStore(const std::filesystem::path& data_folder);
    boost::asio::awaitable<quarn_json::Value> load() const override;
    boost::asio::awaitable<CloudResult<void>> save(LocalSettings settings) const override;
    boost::asio::awaitable<CloudResult<void>> save_map(quarn_json::Object map) const override;

private:
    std::filesystem::path path_;
};

using Clock = std::function<std::int64_t()>;

class LocalModelHost {
public:
    using Guard = quarn_async::AsyncMutex::Guard;
    // The lock and the settings it guards; the holder edits them in place.
    struct Held {
        Guard guard;
        LocalSettings* settings;
    };

    LocalModelHost(std::shared_ptr<const LocalStore> store,
                   std::shared_ptr<quarn_storage::http::HttpTransport> http, Clock clock = {});

    boost::asio::awaitable<Held> load();
    boost::asio::awaitable<CloudResult<void>> write(const LocalSettings& settings);
    boost::asio::awaitable<CloudResult<ta::LocalModelView>> save(const LocalSettings& settings);

    boost::asio::awaitable<CloudResult<ta::LocalModelView>> configure(ta::LocalHost host,
                                                                      std::uint16_t port);
    boost::asio::awaitable<CloudResult<ta::LocalModelView>> set_enabled(bool enabled);
    boost::asio::awaitable<CloudResult<std::vector<std::string>>> list_models();
    boost::asio::awaitable<CloudResult<ta::LocalModelView>> test();
    boost::asio::awaitable<CloudResult<void>> remember_model(std::string model);

    quarn_storage::http::HttpTransport& http() const { return *http_; }

private:
    std::shared_ptr<const LocalStore> store_;
    std::shared_ptr<quarn_storage::http::HttpTransport> http_;
    Clock clock_;
    quarn_async::AsyncMutex lock_;
    std::optional<LocalSettings> settings_;
};

// "http://127.0.0.1:<port>" (localhost is reached by the IPv4 literal) or "http://[::1]:<port>".
CloudResult<std::string> local_base(ta::LocalHost host, std::uint16_t port);
// The address, when it is http(s) on 127.0.0.1, localhost or [::1] without credentials.
CloudResult<boost::urls::url> loopback_url(std::string_view text);
CloudResult<std::uint16_t> valid_port(const quarn_json::Value& value);
std::vector<std::string> parse_model_list(const quarn_json::Value& reply);
LocalSettings parse_local_settings(const quarn_json::Value& value);
ta::LocalModelView view(const LocalSettings& settings);
std::optional<std::string> model_id(const quarn_json::Value* value);

} // namespace quarn_cloud::local
