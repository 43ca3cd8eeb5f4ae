#include "quarn_contract/engine_info/advanced_value.hpp"

namespace quarn_contract::engine_info {

using quarn_json::Codec;
using quarn_json::Finite;
using quarn_json::Kind;

quarn_json::Result<ScalarValue> read_scalar_value(quarn_json::In& in, std::string_view mismatch) {
    auto k = in.peek();
    if (!k) return std::unexpected(k.error());
    switch (*k) {
    case Kind::Bool: {
        auto b = Codec<bool>::read(in);
        if (!b) return std::unexpected(b.error());
        return ScalarValue{*b};
    }
    case Kind::Number: {
        auto s = in.scalar();
        if (!s) return std::unexpected(s.error());
        // JSON text never holds a non-finite number; a value built in code might, and it is
        // none of the three kinds.
        if (auto f = Finite::make(s->as_double())) return ScalarValue{*f};
        return std::unexpected(in.error(std::string(mismatch)));
    }
    case Kind::String: {
        auto text = Codec<std::string>::read(in);
        if (!text) return std::unexpected(text.error());
        return ScalarValue{std::move(*text)};
    }
    default:
        // The value is taken whole before it is refused, so a text position points after it.
        if (auto r = in.skip(); !r) return std::unexpected(r.error());
        return std::unexpected(in.error(std::string(mismatch)));
    }
}

quarn_json::Value write_scalar_value(const ScalarValue& v) {
    return std::visit(
        [](const auto& x) -> quarn_json::Value {
            using X = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<X, bool>)
                return quarn_json::Value(x);
            else if constexpr (std::is_same_v<X, Finite>)
                return Codec<Finite>::write(x);
            else
                return quarn_json::Value(boost::json::string_view(x));
        },
        v);
}

} // namespace quarn_contract::engine_info

namespace quarn_json {

using quarn_contract::engine_info::AdvancedValue;

Result<AdvancedValue> Codec<AdvancedValue>::read(In& in) {
    auto v = quarn_contract::engine_info::read_scalar_value(
        in, quarn_contract::engine_info::kAdvancedValueMismatch);
    if (!v) return std::unexpected(v.error());
    return AdvancedValue{std::move(*v)};
}

Value Codec<AdvancedValue>::write(const AdvancedValue& v) {
    return quarn_contract::engine_info::write_scalar_value(v.value);
}

} // namespace quarn_json
