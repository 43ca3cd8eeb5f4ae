#pragma once
// A trainings service on 127.0.0.1 over HTTPS (signed by the test authority), speaking the
// four endpoints under "/v1/trainings/" and serving committed files under "/storage/". It
// checks what the real one must: the claim header of every part, each part's SHA-256, the
// committed files' sizes and hashes, and answers 409 for a commit with parts missing. A
// committed training is "pending" until the test publishes it.
#include "net/stub_server.hpp"

#include "quarn_json/value.hpp"

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quarn_training::testing {

class TrainingsStub {
public:
    TrainingsStub();
    ~TrainingsStub();
    TrainingsStub(const TrainingsStub&) = delete;
    TrainingsStub& operator=(const TrainingsStub&) = delete;

    // The value of QUARN_TRAININGS_BASE: "https://127.0.0.1:<port>/v1/trainings".
    std::string base() const;
    // The public storage of committed trainings, ending in "/".
    std::string download_base() const;

    // A reservation as "reserve.php" would make it, for jobs built by the test.
    void add_training(const std::string& training_id, const std::string& claim_token,
                      std::uint64_t version = 1);
    // Names "reserve.php" answers 409 for.
    void take_name(const std::string& name);
    // The "status" (and "reason") status queries answer for a committed training.
    void set_status(const std::string& training_id, const std::string& status,
                    std::optional<std::string> reason = std::nullopt);
    // Status queries answer this HTTP status without "ok" until cleared.
    void fail_status(std::optional<unsigned> http_status);
    // A part of this file and index is read and never answered.
    void hold_part(const std::string& file, std::uint64_t part);
    void release_holds();
    // The next request for this part arrives with one byte changed, as a corrupting path
    // would deliver it.
    void tamper_part(const std::string& file, std::uint64_t part);
    // The next request for this part is answered "ok" but the part is lost, so the commit
    // finds it missing.
    void lose_part(const std::string& file, std::uint64_t part);
    // The next commit is refused with this status and error text.
    void refuse_commit(unsigned status, std::string error);

    struct Seen {
        std::vector<std::string> parts;    // "file#index" of every part request, in order
        std::vector<std::string> accepted; // "file#index" of the parts accepted
        std::vector<std::string> claims;   // the claim header of every part request
        std::vector<quarn_json::Object> reserves;
        std::vector<quarn_json::Object> commits;
        std::size_t status_queries = 0;
        std::size_t downloads = 0;
    };
    Seen seen() const;
    std::vector<quarn_storage::testing::net::StubRequest> requests() const;
    // The training's status as the service keeps it ("" before a commit).
    std::string status_of(const std::string& training_id) const;

private:
    struct Training {
        std::string claim_token;
        std::uint64_t version = 1;
        std::map<std::string, std::map<std::uint64_t, std::string>> parts;
        std::map<std::string, std::string> committed; // file name -> bytes
        std::string status;
        std::optional<std::string> reason;
    };
    quarn_storage::testing::net::StubReply
    handle(const quarn_storage::testing::net::StubRequest& r);

    mutable std::mutex mutex_;
    std::map<std::string, Training> trainings_;
    std::set<std::string> taken_;
    std::set<std::string> holds_;
    std::set<std::string> tampered_;
    std::set<std::string> lost_;
    std::optional<std::pair<unsigned, std::string>> commit_refusal_;
    std::optional<unsigned> status_failure_;
    std::uint64_t next_id_ = 1;
    Seen seen_;
    std::unique_ptr<quarn_storage::testing::net::StubServer> server_;
};

} // namespace quarn_training::testing
