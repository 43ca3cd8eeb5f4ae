// The local model server's settings, address rules and model list, against the fake local
// model server running as a child process on 127.0.0.1 and ::1.
#include "quarn_cloud_test/fake_local_server.hpp"

#include "quarn_cloud/http.hpp"
#include "quarn_cloud/local.hpp"

#include "net/stub_server.hpp"
#include "quarn_json/reader.hpp"
#include "quarn_test/refused_port.hpp"
#include "quarn_test/support.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace cloud_local_test {
namespace {

using cloud_local_support::FakeLocalServer;
using quarn_json::Value;
using quarn_test::read_file;
using quarn_test::run_awaitable;
using quarn_test::write_file;
namespace lm = quarn_cloud::local;
namespace ta = quarn_contract::text_assist;

Value json(std::string_view text) {
    auto v = quarn_json::parse(text);
    if (!v) throw std::runtime_error("bad test JSON: " + std::string(text));
    return *v;
}

// A client with no proxy variables: loopback requests never see one anyway.
std::shared_ptr<quarn_cloud::http::CloudHttpClient> plain_client() {
    auto c = quarn_storage::http::client::HttpClient::with_builder([] {
        quarn_storage::http::client::ClientConfig config;
        config.env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
        return config;
    });
    if (!c) throw std::runtime_error(c.error().display());
    return std::make_shared<quarn_cloud::http::CloudHttpClient>(*c);
}

TEST(LocalModelRules, SettingsReader) {
    std::string many = "[";
    for (int i = 0; i < 250; ++i)
        many += fmt::format(R"({}"m{}")", i ? "," : "", i);
    many += "]";
    struct Case {
        std::string name;
        std::string doc;
        std::function<void(const lm::LocalSettings&)> check;
    };
    const std::vector<Case> cases = {
        {"version 2 is defaults", R"({"version":2,"enabled":true,"port":8080})",
         [](const auto& s) { EXPECT_EQ(s, lm::LocalSettings{}); }},
        {"version 1.0 and port 0", R"({"version":1.0,"enabled":true,"port":0})",
         [](const auto& s) {
             EXPECT_TRUE(s.enabled);
             EXPECT_EQ(s.port, 11434);
         }},
        {"fractional port", R"({"version":1,"port":8080.5,"host":"[::1]"})",
         [](const auto& s) {
             EXPECT_EQ(s.port, 11434);
             EXPECT_EQ(s.host, ta::LocalHost::Ipv6Loopback);
         }},
        {"bad host", R"({"version":1,"host":"192.168.1.2"})",
         [](const auto& s) { EXPECT_EQ(s.host, ta::LocalHost::Ipv4Loopback); }},
        {"250 models keep 200", R"({"version":1,"models":)" + many + "}",
         [](const auto& s) {
             ASSERT_EQ(s.models.size(), 200u);
             EXPECT_EQ(s.models.back(), "m199");
         }},
        {"models cleaned, long dropped, duplicates dropped",
         R"({"version":1,"models":["  llama3  ",")" + std::string(181, 'x') +
             R"(","llama3",5,"qwen"]})",
         [](const auto& s) {
             EXPECT_EQ(s.models, (std::vector<std::string>{"llama3", "qwen"}));
         }},
        {"last checked and error",
         R"({"version":1,"lastCheckedAt":0,"lastError":"","lastModel":"  m "})",
         [](const auto& s) {
             EXPECT_EQ(s.last_checked_at, 0);
             EXPECT_EQ(s.last_error, "");
             EXPECT_EQ(s.last_model, "m");
             const auto v = lm::view(s);
             EXPECT_FALSE(v.last_checked_at);
             EXPECT_FALSE(v.last_error);
         }},
        {"too large a time", R"({"version":1,"lastCheckedAt":9007199254740992})",
         [](const auto& s) { EXPECT_FALSE(s.last_checked_at); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.check(lm::parse_local_settings(json(c.doc)));
    }
}

TEST(LocalModelRules, AddressesPortsAndModelLists) {
    struct UrlCase {
        std::string url;
        bool ok;
    };
    for (const auto& c : std::vector<UrlCase>{{"https://localhost:9/any/path?q", true},
                                              {"http://127.0.0.1:11434/v1/models", true},
                                              {"http://[::1]:8080", true},
                                              {"http://user@127.0.0.1:1/", false},
                                              {"http://:pw@127.0.0.1:1/", false},
                                              {"http://127.0.0.2:1/", false},
                                              {"http://0.0.0.0:1/", false},
                                              {"http://192.168.1.2:11434/", false},
                                              {"ftp://127.0.0.1/", false},
                                              {"http://localhost.example.org/", false},
                                              {"not a url", false}}) {
        SCOPED_TRACE(c.url);
        auto r = lm::loopback_url(c.url);
        EXPECT_EQ(r.has_value(), c.ok);
        if (!c.ok) {
            EXPECT_EQ(r.error().display(), "the local model address must be on this computer");
        }
    }
    EXPECT_EQ(lm::local_base(ta::LocalHost::Localhost, 11434).value(), "http://127.0.0.1:11434");
    EXPECT_EQ(lm::local_base(ta::LocalHost::Ipv6Loopback, 8080).value(), "http://[::1]:8080");
    EXPECT_EQ(lm::local_base(ta::LocalHost::Ipv4Loopback, 80).value(), "http://127.0.0.1");
    EXPECT_EQ(lm::local_base(ta::LocalHost::Ipv4Loopback, 0).error().display(),
              "enter a port from 1 to 65535");

    for (const auto* good : {"1", "65535", "8080.0"})
        EXPECT_TRUE(lm::valid_port(json(good)).has_value()) << good;
    for (const auto* bad : {"0", "65536", "80.5", "\"80\"", "null", "-1"}) {
        auto r = lm::valid_port(json(bad));
        ASSERT_FALSE(r.has_value()) << bad;
        EXPECT_EQ(r.error().display(), "enter a port from 1 to 65535");
    }
    EXPECT_EQ(lm::parse_model_list(json(R"({"data":[{"id":"a"},{"id":"a"},{"name":"b"},"c"]})")),
              std::vector<std::string>{"a"});
    EXPECT_TRUE(lm::parse_model_list(json(R"({"data":{}})")).empty());
}

class LocalModelHostTest : public ::testing::Test {
protected:
    std::shared_ptr<lm::LocalModelHost> make() {
        return std::make_shared<lm::LocalModelHost>(
            std::make_shared<lm::FileLocalStore>(dir_.path()), http_, [this] { return now_; });
    }
    Value document() const { return json(read_file(dir_ / "local-model.json")); }

    quarn_test::TempDir dir_;
    std::shared_ptr<quarn_cloud::http::CloudHttpClient> http_ = plain_client();
    std::int64_t now_ = 1'700'000'000'000;
};

TEST_F(LocalModelHostTest, TestConnectionOverEveryLoopbackForm) {
    FakeLocalServer server({"--models", "llama3,qwen2,llama3"});
    auto host = make();
    auto off = run_awaitable(host->test());
    ASSERT_FALSE(off.has_value());
    EXPECT_EQ(off.error().display(), "turn on Local model first");
    EXPECT_FALSE(std::filesystem::exists(dir_ / "local-model.json")); // nothing recorded

    ASSERT_TRUE(run_awaitable(host->set_enabled(true)).has_value());
    std::vector<ta::LocalHost> hosts{ta::LocalHost::Ipv4Loopback, ta::LocalHost::Localhost};
    if (server.ipv6()) hosts.push_back(ta::LocalHost::Ipv6Loopback);
    for (auto h : hosts) {
        SCOPED_TRACE(static_cast<int>(h));
        auto configured = run_awaitable(host->configure(h, server.port()));
        ASSERT_TRUE(configured.has_value());
        EXPECT_TRUE(configured->models.empty()); // a new address forgets the old list
        ++now_;
        auto tested = run_awaitable(host->test());
        ASSERT_TRUE(tested.has_value()) << tested.error().display();
        EXPECT_EQ(tested->models, (std::vector<std::string>{"llama3", "qwen2"}));
        EXPECT_EQ(tested->last_checked_at, now_);
        EXPECT_EQ(document().at("host").as_string(),
                  quarn_json::EnumTags<ta::LocalHost>::tags[static_cast<int>(h)]);
    }
    // The same address again keeps the list and rewrites the document.
    std::filesystem::remove(dir_ / "local-model.json");
    auto same = run_awaitable(host->configure(hosts.back(), server.port()));
    ASSERT_TRUE(same.has_value());
    EXPECT_EQ(same->models.size(), 2u);
    EXPECT_TRUE(std::filesystem::exists(dir_ / "local-model.json"));
    const std::string text = read_file(dir_ / "local-model.json");
    EXPECT_TRUE(text.starts_with("{\n \"version\": 1,\n \"enabled\": true,\n \"host\": "));
    EXPECT_FALSE(text.ends_with("\n"));

    ASSERT_TRUE(run_awaitable(host->remember_model("qwen2")).has_value());
    EXPECT_EQ(document().at("lastModel").as_string(), "qwen2");
    if (!server.ipv6()) GTEST_SKIP() << "no IPv6 loopback on this machine";
}

TEST_F(LocalModelHostTest, FailuresAreRecorded) {
    auto host = make();
    ASSERT_TRUE(run_awaitable(host->set_enabled(true)).has_value());
    ASSERT_TRUE(
        run_awaitable(host->configure(ta::LocalHost::Ipv4Loopback, quarn_test::refused_port()))
            .has_value());
    auto closed = run_awaitable(host->test());
    ASSERT_FALSE(closed.has_value());
    EXPECT_TRUE(closed.error().is_assist());
    const std::string nothing = "Nothing answered on the port you set. Start Ollama, LM Studio, or "
                                "llama-server and try again.";
    EXPECT_EQ(closed.error().display(), nothing);
    EXPECT_EQ(document().at("lastError").as_string(), nothing);
    EXPECT_EQ(document().at("lastCheckedAt").to_number<std::int64_t>(), now_);

    FakeLocalServer empty({"--models-body", R"({"data":[{"name":"x"}]})"});
    ASSERT_TRUE(
        run_awaitable(host->configure(ta::LocalHost::Ipv4Loopback, empty.port())).has_value());
    auto none = run_awaitable(host->test());
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().display(),
              "The local server answered but lists no models. Load or pull a model first.");
    FakeLocalServer junk({"--models-body", "<html>"});
    ASSERT_TRUE(
        run_awaitable(host->configure(ta::LocalHost::Ipv4Loopback, junk.port())).has_value());
    EXPECT_EQ(run_awaitable(host->test()).error().display(),
              "The local model server sent a reply Quarn could not read.");
    EXPECT_EQ(run_awaitable(host->configure(ta::LocalHost::Ipv4Loopback, 0)).error().display(),
              "enter a port from 1 to 65535");
}

TEST_F(LocalModelHostTest, DocumentsThatMustStay) {
    const std::string newer = R"({"version":2,"enabled":true,"port":1})";
    write_file(dir_ / "local-model.json", newer);
    auto host = make();
    auto r = run_awaitable(host->set_enabled(true));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), lm::kNewerLocal);
    (void)run_awaitable(host->configure(ta::LocalHost::Localhost, 9));
    (void)run_awaitable(host->remember_model("m"));
    (void)run_awaitable(host->test());
    EXPECT_EQ(read_file(dir_ / "local-model.json"), newer);

    quarn_test::TempDir other;
    write_file(other / "local-model.json", "{\"version\":1,");
    auto fresh = std::make_shared<lm::LocalModelHost>(
        std::make_shared<lm::FileLocalStore>(other.path()), http_);
    auto enabled = run_awaitable(fresh->set_enabled(true));
    ASSERT_TRUE(enabled.has_value());
    const auto names = quarn_test::entries(other.path());
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[0], "local-model.json");
    EXPECT_TRUE(names[1].starts_with("local-model.json.") && names[1].ends_with(".corrupt"));
    EXPECT_EQ(read_file(other / names[1]), "{\"version\":1,");
}

} // namespace
} // namespace cloud_local_test
