#pragma once
// The sibling routes' memory of this run: recent pair attempts and declines per caller (by the id
// it claims and by who it is), the questions asked of the user, and the accepted verb answers per
// hand-off for idempotent replays. Every map has a cap and is pruned of
// expired entries; a hand-off being handled holds a pending mark so that a second call with the
// same key waits for the first's answer instead of running the handler again.
#include "quarn_json/value.hpp"

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

namespace vexlo_protocol::pair::memo {

using Clock = std::chrono::steady_clock;
using Now = std::function<Clock::time_point()>;

using Key = std::tuple<std::string, std::string, std::string>; // caller key, verb, handoffId

inline Key key(std::string_view caller_key, std::string_view verb, std::string_view handoff_id) {
    return {std::string(caller_key), std::string(verb), std::string(handoff_id)};
}
// SHA-256 of the body's bytes exactly as received.
std::array<unsigned char, 32> body_hash(std::string_view body);

struct Stored {
    std::array<unsigned char, 32> body_hash{};
    quarn_json::Value answer;
    Clock::time_point time;
};

struct Fresh {};
struct Replay {
    quarn_json::Value data;
};
struct Conflict {};
struct Pending {};
using Seen = std::variant<Fresh, Replay, Conflict, Pending>;

inline constexpr std::size_t kOpenQuestions = 3;
inline constexpr std::size_t kQuestionsPerMinute = 10;

struct Caps {
    std::size_t callers = 1024; // attempts and declines, each
    std::size_t answers = 4096;
};

class Memo {
public:
    explicit Memo(Now now = Clock::now, Caps caps = {}) : now_(std::move(now)), caps_(caps) {}

    // At most 5 attempts per caller in any 60 s; refused attempts are not recorded.
    bool allow_attempt(std::string_view caller_id);
    // The same for every key at once (the id a caller claims and who it is): allowed only when
    // each key is, and then recorded under each.
    bool allow_attempt(std::initializer_list<std::string_view> keys);
    // The time since the caller's last decline while that is under 24 hours.
    std::optional<Clock::duration> quiet(std::string_view caller_id);
    // Records a decline under `key`, made of the caller that claimed `caller_id` (the same when
    // the key is the id), so that forgiving the id forgives it.
    void deny(std::string_view key, std::string_view caller_id);
    void deny(std::string_view caller_id) { deny(caller_id, caller_id); }
    // Forgets every decline made of the caller that claimed this id.
    void forgive(std::string_view caller_id);

    // A question for the user, whoever asks: at most kOpenQuestions unanswered at once and
    // kQuestionsPerMinute in any 60 s. An allowed one counts as open until question_closed().
    bool allow_question();
    void question_closed();

    // Fresh marks the key pending until remember() or release().
    Seen seen(const Key& key, const std::array<unsigned char, 32>& hash);
    void remember(const Key& key, const std::array<unsigned char, 32>& hash,
                  quarn_json::Value data);
    void release(const Key& key);

    std::size_t answers_held() const noexcept { return answers_.size(); }
    std::size_t callers_held() const noexcept { return attempts_.size(); }

private:
    void prune_answers(Clock::time_point now);

    Now now_;
    Caps caps_;
    std::map<std::string, std::vector<Clock::time_point>, std::less<>> attempts_;
    struct Decline {
        Clock::time_point time;
        std::string caller_id;
    };
    std::map<std::string, Decline, std::less<>> declines_;
    std::vector<Clock::time_point> questions_;
    std::size_t open_questions_ = 0;
    std::map<Key, Stored> answers_;
    std::map<Key, std::array<unsigned char, 32>> pending_;
};

} // namespace vexlo_protocol::pair::memo
