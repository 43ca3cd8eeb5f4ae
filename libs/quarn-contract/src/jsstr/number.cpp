#include "quarn_contract/jsstr/number.hpp"

#include <double-conversion/double-to-string.h>

#include <cmath>

namespace quarn_contract::jsstr {

std::string base36(std::uint64_t v) {
    static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    char buf[16]; // 36^13 > 2^64, so 13 digits suffice
    char* p = buf + sizeof buf;
    do {
        *--p = kDigits[v % 36];
        v /= 36;
    } while (v != 0);
    return std::string(p, buf + sizeof buf);
}

std::string js_to_fixed(double v, int digits) {
    if (std::isnan(v)) return "NaN";
    if (!(std::fabs(v) < 1e21)) return js_number_to_string(v);
    char buf[256];
    double_conversion::StringBuilder builder(buf, sizeof buf);
    const auto& conv = double_conversion::DoubleToStringConverter::EcmaScriptConverter();
    if (!conv.ToFixed(v, digits, &builder)) return js_number_to_string(v);
    // The converter prints negative zero as "0", as toFixed does; -0.001 keeps its sign ("-0.00").
    return std::string(builder.Finalize());
}

double js_math_round(double v) {
    if (!std::isfinite(v) || v == 0) return v;
    const double floor = std::floor(v);
    const double r = (v - floor >= 0.5) ? floor + 1 : floor;
    // values in [-0.5, 0) round to negative zero
    if (r == 0 && v < 0) return -0.0;
    return r;
}

} // namespace quarn_contract::jsstr
