#include "quarn_json/finite.hpp"

#include <fmt/format.h>

namespace quarn_json {

Result<Finite> Codec<Finite>::read(In& in) {
    auto k = in.peek();
    if (!k) return std::unexpected(k.error());
    if (*k != Kind::Number) return std::unexpected(wrong_type(in, *k, "f64"));
    auto s = in.scalar();
    if (!s) return std::unexpected(s.error());
    // JSON text never holds a non-finite number; a value built in code might.
    auto f = Finite::make(s->as_double());
    if (!f)
        return std::unexpected(
            in.error(fmt::format("invalid value: {}, expected a finite f64", describe(*s))));
    return *f;
}

} // namespace quarn_json
