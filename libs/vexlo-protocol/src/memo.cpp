#include "vexlo_protocol/memo.hpp"

#include "quarn_contract/digest.hpp"

#include <algorithm>

namespace vexlo_protocol::pair::memo {

namespace {
constexpr auto kAttemptWindow = std::chrono::seconds(60);
constexpr std::size_t kAttempts = 5;
constexpr auto kDay = std::chrono::seconds(86400);
} // namespace

std::array<unsigned char, 32> body_hash(std::string_view body) {
    return quarn_contract::digest::sha256(body);
}

bool Memo::allow_attempt(std::string_view caller_id) {
    return allow_attempt({caller_id});
}

bool Memo::allow_attempt(std::initializer_list<std::string_view> keys) {
    const auto now = now_();
    std::vector<std::string_view> distinct;
    for (auto key : keys)
        if (std::find(distinct.begin(), distinct.end(), key) == distinct.end())
            distinct.push_back(key);
    for (auto key : distinct) {
        auto it = attempts_.find(key);
        if (it == attempts_.end()) continue;
        auto& instants = it->second;
        std::erase_if(instants, [&](Clock::time_point t) { return now - t >= kAttemptWindow; });
        if (instants.size() >= kAttempts) return false;
    }
    for (auto key : distinct) {
        auto it = attempts_.find(key);
        if (it == attempts_.end()) {
            if (attempts_.size() >= caps_.callers) {
                // Callers whose attempts have all aged out are forgotten first; then the one
                // whose latest attempt is oldest.
                std::erase_if(attempts_, [&](const auto& entry) {
                    return entry.second.empty() || now - entry.second.back() >= kAttemptWindow;
                });
                if (attempts_.size() >= caps_.callers) {
                    auto oldest = std::min_element(attempts_.begin(), attempts_.end(),
                                                   [](const auto& a, const auto& b) {
                                                       return a.second.back() < b.second.back();
                                                   });
                    attempts_.erase(oldest);
                }
            }
            it = attempts_.emplace(std::string(key), std::vector<Clock::time_point>{}).first;
        }
        it->second.push_back(now);
    }
    return true;
}

std::optional<Clock::duration> Memo::quiet(std::string_view caller_id) {
    auto it = declines_.find(caller_id);
    if (it == declines_.end()) return std::nullopt;
    const auto since = now_() - it->second.time;
    if (since >= kDay) {
        declines_.erase(it);
        return std::nullopt;
    }
    return since;
}

void Memo::deny(std::string_view key, std::string_view caller_id) {
    const auto now = now_();
    if (declines_.size() >= caps_.callers && !declines_.contains(key)) {
        std::erase_if(declines_,
                      [&](const auto& entry) { return now - entry.second.time >= kDay; });
        if (declines_.size() >= caps_.callers) {
            auto oldest = std::min_element(
                declines_.begin(), declines_.end(),
                [](const auto& a, const auto& b) { return a.second.time < b.second.time; });
            declines_.erase(oldest);
        }
    }
    declines_.insert_or_assign(std::string(key), Decline{now, std::string(caller_id)});
}

void Memo::forgive(std::string_view caller_id) {
    std::erase_if(declines_, [&](const auto& entry) {
        return entry.first == caller_id || entry.second.caller_id == caller_id;
    });
}

bool Memo::allow_question() {
    const auto now = now_();
    std::erase_if(questions_, [&](Clock::time_point t) { return now - t >= kAttemptWindow; });
    if (open_questions_ >= kOpenQuestions || questions_.size() >= kQuestionsPerMinute) return false;
    questions_.push_back(now);
    ++open_questions_;
    return true;
}

void Memo::question_closed() {
    if (open_questions_ > 0) --open_questions_;
}

void Memo::prune_answers(Clock::time_point now) {
    std::erase_if(answers_, [&](const auto& entry) { return now - entry.second.time >= kDay; });
}

Seen Memo::seen(const Key& key, const std::array<unsigned char, 32>& hash) {
    const auto now = now_();
    prune_answers(now);
    if (auto it = answers_.find(key); it != answers_.end()) {
        if (it->second.body_hash == hash) return Replay{it->second.answer};
        return Conflict{};
    }
    if (pending_.contains(key)) return Pending{};
    pending_.emplace(key, hash);
    return Fresh{};
}

void Memo::remember(const Key& key, const std::array<unsigned char, 32>& hash,
                    quarn_json::Value data) {
    const auto now = now_();
    pending_.erase(key);
    prune_answers(now);
    if (answers_.size() >= caps_.answers && !answers_.contains(key)) {
        auto oldest =
            std::min_element(answers_.begin(), answers_.end(), [](const auto& a, const auto& b) {
                return a.second.time < b.second.time;
            });
        answers_.erase(oldest);
    }
    answers_.insert_or_assign(key, Stored{hash, std::move(data), now});
}

void Memo::release(const Key& key) {
    pending_.erase(key);
}

} // namespace vexlo_protocol::pair::memo
