#include "quarn_library/prompts.hpp"

#include "quarn_library/identity.hpp"

#include "quarn_contract/jsstr/strings.hpp"
#include "quarn_contract/unicode.hpp"

#include <algorithm>

namespace quarn_library::prompts {

using quarn_contract::jsstr::js_trim;

std::string normalize_prompt(std::string_view text) {
    std::string_view t = js_trim(text);
    if (const auto lf = t.find('\n'); lf != std::string_view::npos) t = t.substr(0, lf);
    return quarn_contract::unicode::to_lower(js_trim(t));
}

std::size_t record_prompt(std::vector<PromptRecord>& prompts, std::string_view text, double id_time,
                          const Random& random, double now) {
    const std::string key = normalize_prompt(text);
    for (std::size_t i = 0; i < prompts.size(); ++i) {
        if (normalize_prompt(prompts[i].text) != key) continue;
        prompts[i].last_used_at = now;
        prompts[i].use_count += 1;
        return i;
    }
    const auto bytes = random(16);
    prompts.push_back(PromptRecord{identity::make_ulid(id_time, bytes), std::string(js_trim(text)),
                                   now, now, 1, false});
    return prompts.size() - 1;
}

std::vector<PromptRecord> sort_prompts(const std::vector<PromptRecord>& prompts) {
    std::vector<PromptRecord> out = prompts;
    std::stable_sort(out.begin(), out.end(), [](const PromptRecord& a, const PromptRecord& b) {
        if (a.starred != b.starred) return a.starred;
        return a.last_used_at > b.last_used_at; // a NaN is unordered: a tie
    });
    return out;
}

error::Result<std::size_t> update_prompt_star(std::vector<PromptRecord>& prompts,
                                              std::string_view id, bool starred) {
    for (std::size_t i = 0; i < prompts.size(); ++i) {
        if (prompts[i].id != id) continue;
        prompts[i].starred = starred;
        return i;
    }
    return error::fail("unknown prompt " + std::string(id));
}

bool delete_prompt(std::vector<PromptRecord>& prompts, std::string_view id) {
    auto it = std::find_if(prompts.begin(), prompts.end(),
                           [&](const PromptRecord& p) { return p.id == id; });
    if (it == prompts.end()) return false;
    prompts.erase(it);
    return true;
}

std::size_t clear_unstarred_prompts(std::vector<PromptRecord>& prompts) {
    const std::size_t before = prompts.size();
    std::erase_if(prompts, [](const PromptRecord& p) { return !p.starred; });
    return before - prompts.size();
}

} // namespace quarn_library::prompts
