#include "quarn_contract/jsstr/strings.hpp"
#include "quarn_sdk/validate.hpp"
#include "validate_common.hpp"

namespace quarn_sdk::validate {

using namespace detail;
using quarn_json::Object;
using quarn_json::Value;

namespace {

constexpr std::size_t kMaxTokenValue = 200; // UTF-16 code units

std::optional<std::string> optional_text(const Object& o, std::string_view name) {
    const Value* v = member(o, name);
    if (is_string(v)) return std::string(text_of(*v));
    return std::nullopt;
}

} // namespace

std::expected<skin::InstalledSkin, ParseErrors> parse_skin_descriptor_at(const Value& value,
                                                                         std::string_view prefix) {
    const std::string P(prefix);
    if (!value.is_object())
        return std::unexpected(ParseErrors::one(P + ": " + std::string(kAnObject)));
    const Object& d = value.get_object();
    Errors errors;
    check_string(errors, d, "id", P);
    check_string(errors, d, "name", P);
    check_semver(errors, d, "version", P);
    check_optional_string(errors, d, "extends", P);
    check_optional_string(errors, d, "css", P);

    std::optional<skin::SkinTheme> theme;
    if (const Value* t = member(d, "theme"); t != nullptr) {
        if (is_string(t) && text_of(*t) == "dark")
            theme = skin::SkinTheme::Dark;
        else if (is_string(t) && text_of(*t) == "light")
            theme = skin::SkinTheme::Light;
        else
            errors.add(at(P, "theme"), "expected \"dark\" or \"light\"");
    }

    // Unusable tokens (unknown names, values that are not short texts) are dropped silently.
    skin::TokenMap tokens;
    if (const Value* t = member(d, "tokens"); t != nullptr && t->is_object()) {
        for (const auto& kv : t->get_object()) {
            const std::string_view name(kv.key().data(), kv.key().size());
            if (!kv.value().is_string() || !skin::is_skin_token(name)) continue;
            const std::string_view token = text_of(kv.value());
            if (quarn_contract::jsstr::utf16_len(token) > kMaxTokenValue) continue;
            tokens.insert_or_assign(std::string(name), std::string(token));
        }
    }
    if (tokens.empty())
        errors.add(at(P, "tokens"), "expected at least one known SkinContract token");

    if (!errors.empty()) return std::unexpected(ParseErrors::of(errors.take()));
    return skin::InstalledSkin{std::string(text_of(*member(d, "id"))),
                               std::string(text_of(*member(d, "name"))),
                               std::string(text_of(*member(d, "version"))),
                               theme,
                               optional_text(d, "extends"),
                               std::move(tokens),
                               optional_text(d, "css")};
}

} // namespace quarn_sdk::validate
