#include "patterns.hpp"

#include "quarn_sdk/validate.hpp"
#include "quarn_sdk/validate/model_license.hpp"

#include <re2/re2.h>

#include <array>
#include <cassert>
#include <memory>

namespace quarn_sdk::detail {

namespace {

std::unique_ptr<RE2> compile(std::string_view pattern) {
    RE2::Options options;
    options.set_log_errors(false);
    auto re = std::make_unique<RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
    assert(re->ok());
    return re;
}

struct Compiled {
    std::array<std::unique_ptr<RE2>, 6> res{
        compile(validate::PLUGIN_ID),
        compile(validate::SEMVER),
        compile(validate::SHA256),
        compile(validate::model_license::SPDX_LIKE),
        compile(validate::model_license::REVISION),
        compile(validate::model_license::HTTPS_NO_SPACE),
    };
};

} // namespace

bool matches(Pattern pattern, std::string_view text) {
    static const Compiled compiled; // built once, under the language's once-only initialisation
    // The patterns carry their own anchors, so a search is a whole-text match.
    return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()),
                             *compiled.res[static_cast<std::size_t>(pattern)]);
}

} // namespace quarn_sdk::detail
