#include "quarn_contract/engine_info/advanced_value.hpp"

namespace quarn_json {

using quarn_contract::engine_info::AdvancedValue;
using quarn_contract::engine_info::AdvancedValues;

Result<AdvancedValue> Codec<AdvancedValue>::read(In& in) {
    auto k = in.peek();
    if (!k) return std::unexpected(k.error());
    AdvancedValue out;
    if (*k == Kind::Bool) {
        auto b = Codec<bool>::read(in);
        if (!b) return std::unexpected(b.error());
        out.value.emplace<bool>(*b);
    } else if (*k == Kind::Number) {
        auto n = Codec<Finite>::read(in);
        if (!n) return std::unexpected(n.error());
        out.value.emplace<Finite>(*n);
    } else if (*k == Kind::String) {
        auto s = Codec<std::string>::read(in);
        if (!s) return std::unexpected(s.error());
        out.value.emplace<std::string>(std::move(*s));
    } else {
        // The value is taken whole before it is refused, so a text position points after it.
        if (auto r = in.skip(); !r) return std::unexpected(r.error());
        return std::unexpected(
            in.error(std::string(quarn_contract::engine_info::kAdvancedValueMismatch)));
    }
    return out;
}

Value Codec<AdvancedValue>::write(const AdvancedValue& v) {
    return std::visit(
        [](const auto& x) -> Value {
            using X = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<X, bool>)
                return Value(x);
            else if constexpr (std::is_same_v<X, Finite>)
                return Codec<Finite>::write(x);
            else
                return Value(boost::json::string_view(x));
        },
        v.value);
}

Result<AdvancedValues> Codec<AdvancedValues>::read(In& in) {
    auto k = in.peek();
    if (!k) return std::unexpected(k.error());
    if (*k != Kind::Object) return std::unexpected(wrong_type(in, *k, "a map"));
    if (auto r = in.begin_object(); !r) return std::unexpected(r.error());
    AdvancedValues out;
    while (true) {
        auto key = in.next_key();
        if (!key) return std::unexpected(key.error());
        if (!*key) break;
        std::string id(**key);
        auto v = Codec<AdvancedValue>::read(in);
        if (!v) return std::unexpected(v.error());
        out.insert_or_assign(std::move(id), std::move(*v));
    }
    return out;
}

Value Codec<AdvancedValues>::write(const AdvancedValues& values) {
    Object o;
    o.reserve(values.size());
    for (const auto& [id, v] : values)
        o.emplace(id, Codec<AdvancedValue>::write(v));
    return Value(std::move(o));
}

} // namespace quarn_json
