#include "quarn_sdk/internal.hpp"

#include "quarn_json/number.hpp"
#include "quarn_json/value_readers.hpp"

#include <fmt/format.h>

#include <cmath>

namespace quarn_sdk::internal {

using quarn_json::Kind;
using quarn_json::NumberForm;

quarn_json::Result<std::uint8_t> WholeU8::read(quarn_json::In& in) {
    auto k = in.peek();
    if (!k) return std::unexpected(k.error());
    if (*k != Kind::Number) return std::unexpected(quarn_json::wrong_type(in, *k, "a JSON number"));
    auto s = in.scalar();
    if (!s) return std::unexpected(s.error());
    const double v = s->as_double();
    if (!std::isfinite(v)) return std::unexpected(in.error("not a JSON number"));
    if (v >= 0 && v <= 255 && v == std::trunc(v)) return static_cast<std::uint8_t>(v);
    std::string shown;
    switch (s->form) {
    case NumberForm::Unsigned:
        shown = fmt::format("{}", s->u);
        break;
    case NumberForm::Negative:
        shown = fmt::format("{}", s->i);
        break;
    case NumberForm::Double:
        shown = quarn_json::message_double_text(s->d);
        break;
    }
    return std::unexpected(in.error(shown + " is not a whole number from 0 to 255"));
}

quarn_json::Result<std::uint8_t> de_whole_u8(const quarn_json::Value& v) {
    quarn_json::ValueIn in(v, quarn_json::NullWord::Null);
    return WholeU8::read(in);
}

quarn_json::Value JsJsonObject::ser_js_json_object(const quarn_json::Object& o) {
    return quarn_json::renderer_copy(quarn_json::Value(o));
}

} // namespace quarn_sdk::internal
