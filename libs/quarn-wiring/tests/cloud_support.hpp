#pragma once
// The assistance channels over a real Core server on loopback: the services built as the Core
// builds them, pointed at a loopback HTTPS stub of both registries and of the OpenRouter chat, a
// secret store that can be switched off, and the fake local model server as a child process.
#include "quarn_core/wiring/cloud.hpp"

#include "wiring_support.hpp"

#include "net/test_client.hpp"
#include "quarn_cloud_test/fake_local_server.hpp"
#include "quarn_storage/secrets/memory.hpp"
#include "quarn_test/support.hpp"

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace cloud_channels_support {

namespace cp = quarn_contract::cloud_providers;
namespace sec = quarn_storage::secrets;
namespace net = quarn_storage::testing::net;
using namespace quarn_core::wiring;

inline const std::string kOpenRouterModels =
    R"({"data":[{"id":"or/writer","name":"Writer","architecture":{"input_modalities":["text"],)"
    R"("output_modalities":["text"]},"pricing":{"prompt":"0","completion":"0"}},)"
    R"({"id":"or/painter","name":"Painter","architecture":{"output_modalities":["image"]}}]})";
inline const std::string kImageRouterModels =
    R"({"data":[{"id":"ir/cover","architecture":{"output_modalities":["image"]},)"
    R"("pricing":{"min":1,"average":2,"max":3}}]})";

// A secret store that can be switched off.
class SwitchableSecrets final : public sec::SecretStore {
public:
    std::atomic<bool> up{true};
    bool available() const override { return up; }
    sec::SecretResult<std::optional<std::string>> get(std::string_view n) const override {
        if (!up) return std::unexpected(sec::SecretError::Unavailable{"off"});
        return inner_.get(n);
    }
    sec::SecretResult<void> set(std::string_view n, std::string_view v) const override {
        if (!up) return std::unexpected(sec::SecretError::Unavailable{"off"});
        return inner_.set(n, v);
    }
    sec::SecretResult<void> remove(std::string_view n) const override {
        if (!up) return std::unexpected(sec::SecretError::Unavailable{"off"});
        return inner_.remove(n);
    }

private:
    sec::MemorySecretStore inner_;
};

// Both registries and the OpenRouter chat at one HTTPS address.
class ProviderStub {
public:
    ProviderStub()
        : server_(
              [this](const net::StubRequest& request) {
                  std::lock_guard lock(mutex_);
                  net::StubReply reply;
                  if (request.path == "/api/v1/models") {
                      reply.body = kOpenRouterModels;
                  } else if (request.path.starts_with("/v1/models")) {
                      reply.body = kImageRouterModels;
                  } else if (request.path == "/api/v1/chat/completions") {
                      reply.body =
                          R"({"choices":[{"message":{"content":")" + chat_content + R"("}}]})";
                      reply.head_delay = chat_delay;
                  } else {
                      reply.status = 404;
                  }
                  return reply;
              },
              net::test_tls()) {}

    std::string base() const { return server_.base_url(); }
    std::vector<net::StubRequest> requests() const { return server_.requests(); }
    void set_chat(std::string content, std::chrono::milliseconds delay = {}) {
        std::lock_guard lock(mutex_);
        chat_content = std::move(content);
        chat_delay = delay;
    }

private:
    std::mutex mutex_;
    std::string chat_content = "Rain on the window";
    std::chrono::milliseconds chat_delay{0};
    net::StubServer server_;
};

class CloudRig {
public:
    CloudRig() {
        std::filesystem::create_directories(data());
        deps_.emplace(deps::SliceDeps::create(data(),
                                              identity::ShellIdentity("Quarn", "1.0.0", true),
                                              core.bus(), core.rt.executor()));
    }

    // The bundle over the stubs, attached to the slice dependencies, and the channels registered.
    void start() {
        cloud::Overrides o;
        o.http = std::make_shared<quarn_cloud::http::CloudHttpClient>(net::test_https_client());
        o.secrets = secrets;
        auto shown = installed;
        o.adapters = [shown] { return *shown; };
        o.registries = {stub.base(), stub.base()};
        o.openrouter_chat = stub.base() + "/api/v1/chat/completions";
        deps_->cloud_hosts = std::make_shared<const cloud::Hosts>(cloud::cloud_hosts(*deps_, o));
        ASSERT_TRUE(cloud::register_from(core.registry(), *deps_));
    }

    std::filesystem::path data() const { return dir.path() / "data"; }
    quarn_json::Value call(const std::string& channel, const std::string& args = "[]") {
        return core.call(channel, args);
    }
    // The HTTP status and body of a call made with a freshly minted agent token.
    std::pair<unsigned, std::string> agent_call(const std::string& channel,
                                                const std::string& args = "[]") {
        const std::string token = core.server.agent.mint();
        quarn_core::test::RawClient client(core.server.port());
        auto reply =
            client.roundtrip(quarn_core::test::request_text("POST", "/v1/ipc/" + channel,
                                                            {{"host", core.server.host()},
                                                             {"authorization", "Bearer " + token},
                                                             {"content-type", "application/json"}},
                                                            args));
        return {reply.status, reply.body};
    }
    // The events published since the last call, of one topic.
    std::vector<quarn_json::Value> drain(std::string_view topic) {
        std::vector<quarn_json::Value> out;
        while (auto got = events.try_receive()) {
            if (auto* e = std::get_if<quarn_core::events::EventPtr>(&*got))
                if ((*e)->event().channel == topic) out.push_back((*e)->event().payload);
        }
        return out;
    }

    quarn_test::TempDir dir;
    quarn_wiring_test::CoreServer core;
    quarn_core::events::Subscription events = core.bus().subscribe();
    ProviderStub stub;
    std::shared_ptr<SwitchableSecrets> secrets = std::make_shared<SwitchableSecrets>();
    std::shared_ptr<std::set<cp::CloudProviderId>> installed =
        std::make_shared<std::set<cp::CloudProviderId>>(
            std::set{cp::CloudProviderId::Openrouter, cp::CloudProviderId::Imagerouter});
    std::optional<deps::SliceDeps> deps_;
};

} // namespace cloud_channels_support
