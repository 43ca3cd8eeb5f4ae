#include "quarn_cloud/local.hpp"

#include "quarn_cloud/http.hpp"
#include "quarn_cloud/store.hpp"

#include "quarn_contract/assist_prompts.hpp"
#include "quarn_contract/jsstr.hpp"

#include "quarn_storage/atomic.hpp"

#include <boost/url/parse.hpp>

#include <chrono>
#include <cmath>
#include <set>

namespace quarn_cloud::local {

namespace asio = boost::asio;
using quarn_json::Object;
using quarn_json::Value;

namespace {

constexpr double kMaxSafe = 9007199254740991.0;

std::int64_t system_millis() {
    using namespace std::chrono;
    const auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    return ms < 0 ? 0 : ms;
}

std::string_view host_text(ta::LocalHost host) {
    return quarn_json::EnumTags<ta::LocalHost>::tags[static_cast<std::size_t>(host)];
}

// A whole JSON number, as a double.
std::optional<double> whole(const Value* v) {
    if (v == nullptr) return std::nullopt;
    auto d = quarn_json::number_as_double(*v);
    if (!d || !std::isfinite(*d) || std::floor(*d) != *d) return std::nullopt;
    return d;
}

// Cleaned model identifiers, unique, in order, at most 200.
void add_model(std::vector<std::string>& out, std::set<std::string>& seen, std::string_view raw) {
    std::string id = quarn_contract::assist_prompts::clean_field(raw, 181);
    const std::size_t n = quarn_contract::jsstr::utf16_len(id);
    if (n == 0 || n > 180 || seen.contains(id)) return;
    seen.insert(id);
    out.push_back(std::move(id));
}

} // namespace

Object settings_map(const LocalSettings& s) {
    Object o;
    o["version"] = s.version;
    o["enabled"] = s.enabled;
    o["host"] = host_text(s.host);
    o["port"] = s.port;
    quarn_json::Array models;
    for (const auto& m : s.models)
        models.emplace_back(m);
    o["models"] = std::move(models);
    if (s.last_model) o["lastModel"] = *s.last_model;
    if (s.last_error) o["lastError"] = *s.last_error;
    if (s.last_checked_at) o["lastCheckedAt"] = quarn_json::make_signed(*s.last_checked_at);
    return o;
}

std::optional<std::string> model_id(const Value* v) {
    if (v == nullptr || !v->is_string()) return std::nullopt;
    std::string id = quarn_contract::assist_prompts::clean_field(v->get_string(), 181);
    const std::size_t n = quarn_contract::jsstr::utf16_len(id);
    if (n == 0 || n > 180) return std::nullopt;
    return id;
}

LocalSettings parse_local_settings(const Value& value) {
    LocalSettings s;
    if (!value.is_object()) return s;
    const Object& o = value.get_object();
    const Value* version = o.if_contains("version");
    auto vd = version ? quarn_json::number_as_double(*version) : std::nullopt;
    if (!vd || *vd != 1) return s;
    if (const Value* e = o.if_contains("enabled")) s.enabled = e->is_bool() && e->get_bool();
    if (const Value* h = o.if_contains("host"); h && h->is_string()) {
        const auto& tags = quarn_json::EnumTags<ta::LocalHost>::tags;
        for (std::size_t i = 0; i < tags.size(); ++i)
            if (tags[i] == h->get_string()) s.host = static_cast<ta::LocalHost>(i);
    }
    if (auto p = whole(o.if_contains("port")); p && *p >= 1 && *p <= 65535)
        s.port = static_cast<std::uint16_t>(*p);
    if (const Value* m = o.if_contains("models"); m && m->is_array()) {
        std::set<std::string> seen;
        for (const Value& e : m->get_array())
            if (e.is_string()) add_model(s.models, seen, e.get_string());
        if (s.models.size() > 200) s.models.resize(200);
    }
    s.last_model = model_id(o.if_contains("lastModel"));
    if (const Value* e = o.if_contains("lastError");
        e && e->is_string() && quarn_contract::jsstr::utf16_len(e->get_string()) <= 240)
        s.last_error = std::string(e->get_string());
    if (auto t = whole(o.if_contains("lastCheckedAt")); t && std::fabs(*t) <= kMaxSafe)
        s.last_checked_at = static_cast<std::int64_t>(*t);
    return s;
}

ta::LocalModelView view(const LocalSettings& s) {
    ta::LocalModelView v;
    v.enabled = s.enabled;
    v.host = s.host;
    v.port = s.port;
    v.models = s.models;
    if (s.last_model && !s.last_model->empty()) v.last_model = s.last_model;
    if (s.last_error && !s.last_error->empty()) v.last_error = s.last_error;
    if (s.last_checked_at && *s.last_checked_at != 0) v.last_checked_at = s.last_checked_at;
    return v;
}

CloudResult<std::uint16_t> valid_port(const Value& value) {
    auto p = whole(&value);
    if (!p || *p < 1 || *p > 65535) return std::unexpected(CloudError::msg(kPortMessage));
    return static_cast<std::uint16_t>(*p);
}

CloudResult<boost::urls::url> loopback_url(std::string_view text) {
    const auto refuse = [] { return std::unexpected(CloudError::msg(kNotLocal)); };
    auto parsed = boost::urls::parse_absolute_uri(text);
    if (!parsed) return refuse();
    boost::urls::url url(*parsed);
    const std::string scheme = url.scheme();
    if (scheme != "http" && scheme != "https") return refuse();
    // Host names are compared as the URL standard writes them: lower case.
    std::string host = url.encoded_host().decode();
    for (char& c : host)
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (url.host_type() == boost::urls::host_type::ipv6)
        host = "[" + std::string(url.encoded_host_address()) + "]";
    if (host != "127.0.0.1" && host != "localhost" && host != "[::1]") return refuse();
    if (!url.user().empty() || !url.password().empty()) return refuse();
    return url;
}

CloudResult<std::string> local_base(ta::LocalHost host, std::uint16_t port) {
    if (port == 0) return std::unexpected(CloudError::msg(kPortMessage));
    const std::string_view h = host == ta::LocalHost::Ipv6Loopback ? "[::1]" : "127.0.0.1";
    std::string base = "http://" + std::string(h);
    if (port != 80) base += ":" + std::to_string(port);
    auto url = loopback_url(base);
    if (!url) return std::unexpected(url.error());
    return std::string(url->buffer());
}

std::vector<std::string> parse_model_list(const Value& reply) {
    std::vector<std::string> out;
    const Value* data = reply.is_object() ? reply.get_object().if_contains("data") : nullptr;
    if (data == nullptr || !data->is_array()) return out;
    std::set<std::string> seen;
    for (const Value& e : data->get_array()) {
        if (!e.is_object()) continue;
        const Value* id = e.get_object().if_contains("id");
        if (id == nullptr || !id->is_string()) continue;
        add_model(out, seen, id->get_string());
    }
    if (out.size() > 200) out.resize(200);
    return out;
}

// ---- FileLocalStore ---------------------------------------------------------------------------

FileLocalStore::FileLocalStore(const std::filesystem::path& data_folder)
    : path_(data_folder / kLocalFile) {
    quarn_storage::atomic::sweep_temporaries(path_);
}

asio::awaitable<Value> FileLocalStore::load() const {
    co_return co_await store::load_document(path_);
}

asio::awaitable<CloudResult<void>> FileLocalStore::save(LocalSettings settings) const {
    co_return co_await save_map(settings_map(settings));
}

asio::awaitable<CloudResult<void>> FileLocalStore::save_map(Object map) const {
    const store::DocumentRules rules{.current_version = 1, .newer_message = kNewerLocal};
    co_return co_await store::write_document(path_, Value(std::move(map)), rules);
}

// ---- LocalModelHost ---------------------------------------------------------------------------

LocalModelHost::LocalModelHost(std::shared_ptr<const LocalStore> store,
                               std::shared_ptr<quarn_storage::http::HttpTransport> http,
                               Clock clock)
    : store_(std::move(store)), http_(std::move(http)),
      clock_(clock ? std::move(clock) : Clock(system_millis)) {}

asio::awaitable<LocalModelHost::Held> LocalModelHost::load() {
    Guard guard = co_await lock_.lock();
    if (!settings_) settings_ = parse_local_settings(co_await store_->load());
    co_return Held{std::move(guard), &*settings_};
}

asio::awaitable<CloudResult<void>> LocalModelHost::write(const LocalSettings& settings) {
    co_return co_await store_->save_map(settings_map(settings));
}

asio::awaitable<CloudResult<ta::LocalModelView>>
LocalModelHost::save(const LocalSettings& settings) {
    auto written = co_await write(settings);
    if (!written) co_return std::unexpected(written.error());
    co_return view(settings);
}

asio::awaitable<CloudResult<ta::LocalModelView>> LocalModelHost::configure(ta::LocalHost host,
                                                                           std::uint16_t port) {
    Held held = co_await load();
    if (port == 0) co_return std::unexpected(CloudError::msg(kPortMessage));
    LocalSettings& s = *held.settings;
    if (s.host != host || s.port != port) {
        s.host = host;
        s.port = port;
        s.models.clear();
        s.last_error.reset();
        s.last_checked_at.reset();
    }
    co_return co_await save(s);
}

asio::awaitable<CloudResult<ta::LocalModelView>> LocalModelHost::set_enabled(bool enabled) {
    Held held = co_await load();
    held.settings->enabled = enabled;
    co_return co_await save(*held.settings);
}

asio::awaitable<CloudResult<std::vector<std::string>>> LocalModelHost::list_models() {
    LocalSettings copy;
    {
        Held held = co_await load();
        copy = *held.settings;
    }
    if (!copy.enabled) co_return std::unexpected(CloudError::msg(kTurnOn));
    auto base = local_base(copy.host, copy.port);
    if (!base) co_return std::unexpected(base.error());
    auto url = loopback_url(*base + "/v1/models");
    if (!url) co_return std::unexpected(url.error());
    http::JsonRequest request;
    request.url = std::string(url->buffer());
    request.headers = {{"Accept", "application/json"}};
    request.label = std::string(kLabel);
    request.time_limit = http::kModelListLimit;
    request.reply_cap = http::kReplyCap;
    request.local = true;
    auto op = http::request_json(*http_, std::move(request));
    auto reply = co_await std::move(op);
    if (!reply) co_return std::unexpected(reply.error());
    auto models = parse_model_list(*reply);
    if (models.empty())
        co_return std::unexpected(CloudError::assist(
            "The local server answered but lists no models. Load or pull a model first."));
    co_return models;
}

asio::awaitable<CloudResult<ta::LocalModelView>> LocalModelHost::test() {
    auto listed = co_await list_models();
    if (!listed && listed.error() == CloudError::msg(kTurnOn))
        co_return std::unexpected(listed.error());
    Held held = co_await load();
    LocalSettings& s = *held.settings;
    s.last_checked_at = clock_();
    std::optional<CloudError> failure;
    if (listed) {
        s.models = std::move(*listed);
        s.last_error.reset();
    } else {
        const std::string text = listed.error().is_assist()
                                     ? listed.error().display()
                                     : "The local model server could not be reached.";
        s.last_error = text;
        failure = CloudError::assist(text);
    }
    auto saved = co_await save(s);
    if (!saved) co_return std::unexpected(saved.error());
    if (failure) co_return std::unexpected(*failure);
    co_return saved;
}

asio::awaitable<CloudResult<void>> LocalModelHost::remember_model(std::string model) {
    Held held = co_await load();
    if (held.settings->last_model == model) co_return CloudResult<void>{};
    std::optional<std::string> before = std::exchange(held.settings->last_model, std::move(model));
    auto written = co_await write(*held.settings);
    // A note that did not reach the disk is taken back, so the next success writes it again.
    if (!written) held.settings->last_model = std::move(before);
    co_return written;
}

} // namespace quarn_cloud::local
