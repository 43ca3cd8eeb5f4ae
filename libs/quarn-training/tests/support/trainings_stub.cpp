#include "quarn_training_test/trainings_stub.hpp"

#include "net/test_pki.hpp"
#include "quarn_json/reader.hpp"
#include "quarn_storage/hash.hpp"

#include <boost/json/serialize.hpp>
#include <fmt/format.h>

namespace quarn_training::testing {
namespace {

namespace net = quarn_storage::testing::net;

constexpr std::string_view kServicePrefix = "/v1/trainings/";
constexpr std::string_view kStoragePrefix = "/storage/";

net::StubReply json_reply(unsigned status, const quarn_json::Object& body) {
    net::StubReply r;
    r.status = status;
    r.headers = {{"Content-Type", "application/json"}};
    r.body = boost::json::serialize(body);
    return r;
}

net::StubReply refusal(unsigned status, std::string_view error) {
    quarn_json::Object o;
    o["ok"] = false;
    o["error"] = error;
    return json_reply(status, o);
}

net::StubReply ok() {
    quarn_json::Object o;
    o["ok"] = true;
    return json_reply(200, o);
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

std::string decode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() + 0 && hex_digit(s[i + 1]) >= 0 &&
            hex_digit(s[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_digit(s[i + 1]) * 16 + hex_digit(s[i + 2])));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

// "script?a=1&b=2" into the script and its decoded query values.
std::pair<std::string, std::map<std::string, std::string>> split(std::string_view target) {
    std::map<std::string, std::string> query;
    const auto q = target.find('?');
    const std::string script(target.substr(0, q));
    if (q == std::string_view::npos) return {script, query};
    std::string_view rest = target.substr(q + 1);
    while (!rest.empty()) {
        const auto amp = rest.find('&');
        const std::string_view pair = rest.substr(0, amp);
        const auto eq = pair.find('=');
        if (eq != std::string_view::npos)
            query[decode(pair.substr(0, eq))] = decode(pair.substr(eq + 1));
        if (amp == std::string_view::npos) break;
        rest.remove_prefix(amp + 1);
    }
    return {script, query};
}

std::optional<std::uint64_t> number(const std::map<std::string, std::string>& q,
                                    const std::string& key) {
    auto it = q.find(key);
    if (it == q.end() || it->second.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : it->second) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return v;
}

} // namespace

TrainingsStub::TrainingsStub() {
    const auto& pki = net::test_pki();
    server_ = std::make_unique<net::StubServer>(
        [this](const net::StubRequest& r) { return handle(r); },
        net::TlsIdentity{pki.server_cert_pem, pki.server_key_pem});
}

TrainingsStub::~TrainingsStub() {
    server_.reset(); // stops the server thread before the state it reads goes
}

std::string TrainingsStub::base() const {
    return server_->base_url() + "/v1/trainings";
}

std::string TrainingsStub::download_base() const {
    return server_->base_url() + "/storage/";
}

void TrainingsStub::add_training(const std::string& training_id, const std::string& claim_token,
                                 std::uint64_t version) {
    std::lock_guard lock(mutex_);
    auto& t = trainings_[training_id];
    t.claim_token = claim_token;
    t.version = version;
}

void TrainingsStub::take_name(const std::string& name) {
    std::lock_guard lock(mutex_);
    taken_.insert(name);
}

void TrainingsStub::set_status(const std::string& training_id, const std::string& status,
                               std::optional<std::string> reason) {
    std::lock_guard lock(mutex_);
    auto& t = trainings_[training_id];
    t.status = status;
    t.reason = std::move(reason);
}

void TrainingsStub::fail_status(std::optional<unsigned> http_status) {
    std::lock_guard lock(mutex_);
    status_failure_ = http_status;
}

void TrainingsStub::hold_part(const std::string& file, std::uint64_t part) {
    std::lock_guard lock(mutex_);
    holds_.insert(fmt::format("{}#{}", file, part));
}

void TrainingsStub::release_holds() {
    std::lock_guard lock(mutex_);
    holds_.clear();
}

void TrainingsStub::tamper_part(const std::string& file, std::uint64_t part) {
    std::lock_guard lock(mutex_);
    tampered_.insert(fmt::format("{}#{}", file, part));
}

void TrainingsStub::lose_part(const std::string& file, std::uint64_t part) {
    std::lock_guard lock(mutex_);
    lost_.insert(fmt::format("{}#{}", file, part));
}

void TrainingsStub::refuse_commit(unsigned status, std::string error) {
    std::lock_guard lock(mutex_);
    commit_refusal_.emplace(status, std::move(error));
}

TrainingsStub::Seen TrainingsStub::seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
}

std::vector<net::StubRequest> TrainingsStub::requests() const {
    return server_->requests();
}

std::string TrainingsStub::status_of(const std::string& training_id) const {
    std::lock_guard lock(mutex_);
    auto it = trainings_.find(training_id);
    return it == trainings_.end() ? std::string() : it->second.status;
}

net::StubReply TrainingsStub::handle(const net::StubRequest& r) {
    std::lock_guard lock(mutex_);
    if (r.path.starts_with(kStoragePrefix)) {
        // trainings/<id>/v<version>/<file>
        const std::string rest(r.path.substr(kStoragePrefix.size()));
        ++seen_.downloads;
        for (const auto& [id, t] : trainings_) {
            const std::string prefix = fmt::format("trainings/{}/v{}/", id, t.version);
            if (!rest.starts_with(prefix)) continue;
            auto file = t.committed.find(rest.substr(prefix.size()));
            if (file == t.committed.end()) break;
            net::StubReply reply;
            reply.headers = {{"Content-Type", "application/octet-stream"}};
            reply.body = file->second;
            return reply;
        }
        return refusal(404, "no such file");
    }
    if (!r.path.starts_with(kServicePrefix)) return refusal(404, "no such endpoint");
    auto [script, query] = split(r.path.substr(kServicePrefix.size()));

    if (script == "reserve.php") {
        auto parsed = quarn_json::parse(r.body);
        if (r.method != "POST" || !parsed || !parsed->is_object())
            return refusal(400, "bad reservation");
        seen_.reserves.push_back(parsed->as_object());
        const auto* name = parsed->as_object().if_contains("name");
        if (name == nullptr || !name->is_string()) return refusal(400, "bad reservation");
        if (taken_.contains(std::string(name->get_string())))
            return refusal(409, "This name is already taken.");
        const std::string id = fmt::format("tr-{:016x}", next_id_);
        const std::string token = fmt::format("{:0>48}", next_id_);
        ++next_id_;
        trainings_[id].claim_token = token;
        quarn_json::Object o;
        o["ok"] = true;
        o["trainingId"] = id;
        o["claimToken"] = token;
        o["version"] = 1;
        return json_reply(200, o);
    }

    if (script == "upload.php") {
        const std::string file = query["file"];
        const auto part = number(query, "part");
        const auto parts = number(query, "parts");
        const std::string key = fmt::format("{}#{}", file, part ? *part : 0);
        seen_.parts.push_back(key);
        const auto claim = r.header("X-Quarn-Claim");
        seen_.claims.push_back(claim.value_or(""));
        auto t = trainings_.find(query["id"]);
        if (r.method != "POST" || t == trainings_.end()) return refusal(404, "unknown training");
        if (!claim || *claim != t->second.claim_token) return refusal(403, "claim refused");
        if (r.header("Content-Type") != std::optional<std::string>("application/octet-stream"))
            return refusal(415, "parts are octet streams");
        if (!part || !parts || *part >= *parts) return refusal(400, "bad part index");
        if (holds_.contains(key)) {
            net::StubReply held;
            held.never_answer = true;
            return held;
        }
        std::string body = r.body;
        if (tampered_.erase(key) > 0) {
            if (body.empty())
                body.push_back('x');
            else
                body[0] = static_cast<char>(body[0] ^ 0x01);
        }
        if (quarn_storage::hash::sha256_hex(std::string_view(body)) != query["sha256"])
            return refusal(400, "part hash mismatch");
        if (lost_.erase(key) == 0) t->second.parts[file][*part] = std::move(body);
        seen_.accepted.push_back(key);
        return ok();
    }

    if (script == "commit.php") {
        auto parsed = quarn_json::parse(r.body);
        if (r.method != "POST" || !parsed || !parsed->is_object())
            return refusal(400, "bad commit");
        const auto& o = parsed->as_object();
        seen_.commits.push_back(o);
        const auto* id = o.if_contains("trainingId");
        const auto* token = o.if_contains("claimToken");
        if (id == nullptr || !id->is_string()) return refusal(400, "bad commit");
        auto t = trainings_.find(std::string(id->get_string()));
        if (t == trainings_.end()) return refusal(404, "unknown training");
        if (token == nullptr || !token->is_string() || token->get_string() != t->second.claim_token)
            return refusal(403, "claim refused");
        const auto* files = o.if_contains("manifest") != nullptr && o.at("manifest").is_object()
                                ? o.at("manifest").as_object().if_contains("files")
                                : nullptr;
        if (files == nullptr || !files->is_array()) return refusal(400, "bad manifest");
        if (commit_refusal_) {
            auto [status, text] = std::move(*commit_refusal_);
            commit_refusal_.reset();
            return refusal(status, text);
        }
        std::map<std::string, std::string> assembled;
        for (const auto& f : files->get_array()) {
            if (!f.is_object()) return refusal(400, "bad manifest");
            const auto& m = f.as_object();
            const std::string name(m.at("name").as_string());
            const std::uint64_t count = m.at("parts").to_number<std::uint64_t>();
            const auto& have = t->second.parts[name];
            std::string whole;
            for (std::uint64_t i = 0; i < count; ++i) {
                auto p = have.find(i);
                if (p == have.end())
                    return refusal(409, fmt::format("missing parts: {}#{}", name, i));
                whole += p->second;
            }
            if (whole.size() != m.at("bytes").to_number<std::uint64_t>() ||
                quarn_storage::hash::sha256_hex(std::string_view(whole)) !=
                    m.at("sha256").as_string())
                return refusal(400, "file hash mismatch: " + name);
            assembled[name] = std::move(whole);
        }
        t->second.committed = std::move(assembled);
        if (t->second.status.empty()) t->second.status = "pending";
        return ok();
    }

    if (script == "status.php") {
        ++seen_.status_queries;
        if (r.method != "GET" || !r.body.empty()) return refusal(400, "status is a bare GET");
        auto t = trainings_.find(query["id"]);
        if (t == trainings_.end() || t->second.status.empty()) {
            quarn_json::Object o;
            o["ok"] = false;
            return json_reply(404, o);
        }
        if (status_failure_) {
            quarn_json::Object o;
            o["error"] = "busy";
            return json_reply(*status_failure_, o);
        }
        quarn_json::Object o;
        o["ok"] = true;
        o["status"] = t->second.status;
        if (t->second.reason) o["reason"] = *t->second.reason;
        return json_reply(200, o);
    }
    return refusal(404, "no such endpoint");
}

} // namespace quarn_training::testing
