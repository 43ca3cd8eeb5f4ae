#include "quarn_json/vector_width.hpp"

#include "quarn_json/value_codecs.hpp"

#include <cstdlib>

namespace quarn_json::vector_width {

namespace {

// The variable as the process found it, read once: the first kernel to choose its width may run
// on any thread.
struct Setting {
    bool set = false;
    std::string text;
    std::optional<Unit> unit;
};

const Setting& setting() {
    static const Setting s = [] {
        Setting out;
        if (const char* text = std::getenv(kVariable)) {
            out.set = true;
            out.text = text;
            out.unit = parse(out.text);
        }
        return out;
    }();
    return s;
}

} // namespace

std::string_view name(Unit unit) {
    switch (unit) {
    case Unit::Sse2:
        return "sse2";
    case Unit::Avx2:
        return "avx2";
    case Unit::Avx512:
        return "avx512";
    }
    return "sse2";
}

std::optional<Unit> parse(std::string_view text) {
    for (const Unit u : {Unit::Sse2, Unit::Avx2, Unit::Avx512})
        if (text == name(u)) return u;
    return std::nullopt;
}

bool processor_has(Unit unit) {
#if defined(__x86_64__)
    __builtin_cpu_init();
    switch (unit) {
    case Unit::Sse2:
        return true;
    case Unit::Avx2:
        return __builtin_cpu_supports("avx2");
    case Unit::Avx512:
        return __builtin_cpu_supports("avx512f");
    }
    return false;
#else
    return unit == Unit::Sse2;
#endif
}

std::optional<Unit> cap() {
    return setting().unit;
}

bool allows(Unit unit) {
    const std::optional<Unit> c = cap();
    return (!c || unit <= *c) && processor_has(unit);
}

Unit widest() {
    for (const Unit u : {Unit::Avx512, Unit::Avx2})
        if (allows(u)) return u;
    return Unit::Sse2;
}

std::string describe() {
    const Setting& s = setting();
    std::string out;
    if (s.unit) {
        out = std::string(name(*s.unit)) + " (" + kVariable + ")";
    } else if (s.set) {
        out = std::string("none (") + kVariable + "=" + debug_string(s.text) +
              " ignored: it names none of sse2, avx2, avx512)";
    } else {
        out = "none";
    }
    return out + "; kernels run " + std::string(name(widest()));
}

} // namespace quarn_json::vector_width
