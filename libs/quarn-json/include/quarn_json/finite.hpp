#pragma once
// A 64-bit float that is never NaN or infinite.
//
// Records use it for the numbers their readers require: the writer prints a non-finite double as
// null, which such a reader refuses, so a record holding one could be written but never read
// back. With this type the decision is taken where the number is made:
//
//   Finite a = 30.0;                        // literals are checked at compile time
//   auto b = Finite::make(measured);        // nullopt for NaN and infinities (refuse)
//   Finite c = Finite::clamp(x, 0.0, 1.0);  // NaN gives the lower bound (clamp)
//   Finite d = Finite::or_zero(x);          // NaN and infinities give 0
//
// It converts to double implicitly, so reading code uses it like a double. A runtime double does
// not convert to it implicitly: the consteval constructor only takes constant expressions.
#include "quarn_json/codec.hpp"

#include <cmath>
#include <limits>
#include <optional>

namespace quarn_json {

class Finite {
public:
    constexpr Finite() = default;

    // For constants in code; a non-finite constant does not compile.
    consteval Finite(double v) : v_(v) {
        if (!(v >= -std::numeric_limits<double>::max() && v <= std::numeric_limits<double>::max()))
            throw "Finite needs a finite value";
    }

    static constexpr std::optional<Finite> make(double v) {
        if (!std::isfinite(v)) return std::nullopt;
        return Finite(Raw{}, v);
    }

    // v limited to [lo, hi]; NaN gives lo. The bounds must be finite with lo <= hi.
    static constexpr Finite clamp(double v, double lo, double hi) {
        if (!(lo <= hi) || !std::isfinite(lo) || !std::isfinite(hi)) return Finite{};
        if (std::isnan(v) || v < lo) return Finite(Raw{}, lo);
        if (v > hi) return Finite(Raw{}, hi);
        return Finite(Raw{}, v);
    }

    // v, or 0 when it is NaN or infinite (counts and durations that could not be measured).
    static constexpr Finite or_zero(double v) {
        return std::isfinite(v) ? Finite(Raw{}, v) : Finite{};
    }

    // v with NaN as 0 and infinities as the largest finite value of their sign.
    static constexpr Finite saturate(double v) {
        constexpr double max = std::numeric_limits<double>::max();
        if (std::isnan(v)) return Finite{};
        return clamp(v, -max, max);
    }

    constexpr double value() const { return v_; }
    constexpr operator double() const { return v_; }

private:
    struct Raw {};
    constexpr Finite(Raw, double v) : v_(v) {}
    double v_ = 0;
};

// Read from any JSON number (a non-finite double in a parsed value is refused); written as the
// renderer writes the number.
template <> struct Codec<Finite> {
    static Result<Finite> read(In& in);
    static Value write(Finite f) { return json_number(f.value()); }
};

} // namespace quarn_json
