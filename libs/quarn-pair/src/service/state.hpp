#pragma once
// The pairing service's mutable state, behind its one lock.
#include "quarn_pair/service.hpp"

#include <deque>
#include <list>
#include <mutex>
#include <unordered_map>

namespace quarn_pair::service {

// The claims one session has counted, per peer address: each address's attempt times within the
// window, and the addresses in the order of their latest attempt, the stalest first.
struct Attempts {
    struct Entry {
        std::deque<std::int64_t> times;
        std::list<std::string>::iterator place;
    };
    std::unordered_map<std::string, Entry> by_addr;
    std::list<std::string> order;
};

struct Session {
    std::string code;
    std::string fingerprint;
    std::int64_t expires_mono_ms = 0;
    bool used = false;
    // Belongs to the session: a new one starts empty, and closing drops it.
    Attempts attempts;
};

enum class ClaimState : std::uint8_t { Pending, Denied, Approved };

struct Claim {
    ClaimState state = ClaimState::Pending;
    // Set while approved and not yet collected.
    std::optional<quarn_contract::pair::ClaimApproved> approved;
    std::string nonce;
    std::string device_name;
    std::string app_version;
    std::optional<std::string> device_id;
    std::int64_t expires_mono_ms = 0;
    quarn_contract::pair::Platform platform = quarn_contract::pair::Platform::Android;
    boost::asio::ip::address addr;
};

struct AccessEntry {
    std::string device_id;
    std::int64_t expires_mono_ms = 0;
};

struct PairService::State {
    mutable std::mutex lock;
    table::DevicesDoc doc;
    std::optional<Session> session;
    std::unordered_map<std::string, Claim> claims;
    std::unordered_map<std::string, AccessEntry> access_tokens;
    std::unordered_map<std::string, quarn_contract::pair::TokenPair> last_pairs;
};

} // namespace quarn_pair::service
