#pragma once
// A release feed on a loopback HTTPS server (the test authority's certificate): "latest.json",
// the installer and its release document, signed at test time with a throwaway Ed25519 key.
// Every route can be replaced to make the feed misbehave; a path it does not hold answers 404.
#include "net/stub_server.hpp"
#include "net/test_pki.hpp"
#include "quarn_test/ed25519.hpp"

#include "quarn_json/value.hpp"
#include "quarn_json/writer.hpp"
#include "quarn_trust/release_signature.hpp"

#include <map>
#include <mutex>
#include <string>

namespace updater_test {

namespace net = quarn_storage::testing::net;
namespace rs = quarn_trust::release_signature;

inline std::string installer_name(const std::string& version) {
    return rs::installer_file_name(rs::ReleaseFlavor::Wevo, version);
}

// The document that approves `bytes` as the installer `file` of `version`.
inline std::string release_document(const quarn_test::TestSigner& signer,
                                    const std::string& version, const std::string& file,
                                    const std::string& bytes) {
    rs::ReleaseSignature s{version, file, rs::sha512_base64_bytes(bytes), ""};
    s.sig = signer.sign_base64(rs::signed_message(rs::ReleaseFlavor::Wevo, s));
    quarn_json::Object o;
    o["v"] = 1;
    o["version"] = s.version;
    o["file"] = s.file;
    o["sha512"] = s.sha512;
    o["sig"] = s.sig;
    return quarn_json::to_string(quarn_json::Value(std::move(o)));
}

inline std::string latest_json(const std::string& version, const std::string& url) {
    quarn_json::Object entry;
    entry["url"] = url;
    quarn_json::Object platforms;
    platforms["windows-x86_64"] = std::move(entry);
    quarn_json::Object o;
    o["version"] = version;
    o["platforms"] = std::move(platforms);
    return quarn_json::to_string(quarn_json::Value(std::move(o)));
}

class StubFeed {
public:
    StubFeed()
        : server_(
              [this](const net::StubRequest& r) { return answer(r); },
              net::TlsIdentity{net::test_pki().server_cert_pem, net::test_pki().server_key_pem}) {}

    // The feed's base address (no trailing "/").
    std::string base() const { return server_.base_url() + "/feed"; }
    const quarn_test::TestSigner& signer() const { return signer_; }
    std::string key_pem() const { return signer_.pem(); }

    // The three documents of a correctly signed release.
    void publish(const std::string& version, const std::string& bytes) {
        const std::string name = installer_name(version);
        set("/feed/latest.json", latest_json(version, base() + "/" + name));
        set("/feed/" + name, bytes);
        set("/feed/" + name + ".release.json", release_document(signer_, version, name, bytes));
    }
    void set(const std::string& path, std::string body, unsigned status = 200) {
        net::StubReply r;
        r.status = status;
        r.body = std::move(body);
        std::lock_guard lock(mutex_);
        routes_[path] = std::move(r);
    }
    void set_reply(const std::string& path, net::StubReply reply) {
        std::lock_guard lock(mutex_);
        routes_[path] = std::move(reply);
    }
    void remove(const std::string& path) {
        std::lock_guard lock(mutex_);
        routes_.erase(path);
    }
    std::vector<net::StubRequest> requests() const { return server_.requests(); }

private:
    net::StubReply answer(const net::StubRequest& r) {
        const std::string path = r.path.substr(0, r.path.find('?'));
        std::lock_guard lock(mutex_);
        if (auto it = routes_.find(path); it != routes_.end()) return it->second;
        net::StubReply missing;
        missing.status = 404;
        missing.body = "not here";
        return missing;
    }

    quarn_test::TestSigner signer_;
    std::mutex mutex_;
    std::map<std::string, net::StubReply> routes_;
    net::StubServer server_; // last: its thread stops before the routes go
};

} // namespace updater_test
