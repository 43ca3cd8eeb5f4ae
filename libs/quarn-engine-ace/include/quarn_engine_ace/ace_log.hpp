#pragma once
// Reads the first-generation engine's error-output lines into progress items: the language
// model's plan block, code counts, diffusion steps, decoded frames and stage times.
#include "quarn_engine_ace/progress.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn_engine_ace::ace_log {

using progress::GenerationProgress;

// One per job; never fails, lines that match nothing change nothing.
class AceLogParser {
public:
    std::vector<GenerationProgress> push(std::string_view line);

private:
    progress::GenPlan plan_;
    std::optional<std::string> pending_caption_;
    bool in_plan_block_ = false;
    bool diffuse_seen_ = false;
};

} // namespace quarn_engine_ace::ace_log
