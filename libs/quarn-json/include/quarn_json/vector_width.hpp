#pragma once
// The widest vector unit the program's kernels may take: the processor's, capped by the
// environment's QUARN_MAX_VECTOR_WIDTH ("sse2", "avx2" or "avx512"), read once per process. A host
// with AVX-512 so runs (and measures) the AVX2 paths, and any host the plain SSE2 ones. Every
// kernel with width variants asks `allows` before it takes a wider one; all widths give the same
// bits, so the cap changes speed only.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quarn_json::vector_width {

// SSE2 is the base of every x86-64 processor (elsewhere: the portable build).
enum class Unit : std::uint8_t { Sse2, Avx2, Avx512 };

inline constexpr const char* kVariable = "QUARN_MAX_VECTOR_WIDTH";

// "sse2", "avx2", "avx512".
std::string_view name(Unit unit);
// The unit a value of the variable names (as `name` spells it); nullopt for any other text.
std::optional<Unit> parse(std::string_view text);

// Whether the processor has the unit (AVX-512 as its foundation, "avx512f").
bool processor_has(Unit unit);
// The cap in force: nullopt when the variable is unset or names no unit (nothing is capped then).
std::optional<Unit> cap();
// The processor has the unit and the cap allows it.
bool allows(Unit unit);
// The widest unit allowed.
Unit widest();

// The kernels of one width (8: AVX-512, 4: AVX2, 2: the base) where the processor and the cap
// allow it, else none; the wider ones are null in a build without them.
template <class Kernels>
const Kernels* of_width(int width, const Kernels* base, const Kernels* avx2,
                        const Kernels* avx512) {
    if (width == 8 && avx512 && allows(Unit::Avx512)) return avx512;
    if (width == 4 && avx2 && allows(Unit::Avx2)) return avx2;
    return width == 2 ? base : nullptr;
}

// The widest of them allowed.
template <class Kernels>
const Kernels* widest_of(const Kernels* base, const Kernels* avx2, const Kernels* avx512) {
    for (int width : {8, 4})
        if (auto k = of_width(width, base, avx2, avx512)) return k;
    return base;
}

// One line for reports: the cap and the widest unit kernels take under it, e.g.
// "avx2 (QUARN_MAX_VECTOR_WIDTH); kernels run avx2" or "none; kernels run avx512"; a value that
// names no unit is quoted as ignored.
std::string describe();

} // namespace quarn_json::vector_width
