#pragma once
// The one rule by which a kernel's vector width is chosen (tests pick each width in turn): 0 takes
// the widest of `widths` (listed widest first) that the processor has, any other width only where
// the processor has it. `kernel(w)` gives what runs at width w, empty (null) where the processor
// lacks it or QUARN_MAX_VECTOR_WIDTH caps it (quarn_json/vector_width.hpp); `keep(w, kernel)`
// stores the choice.
#include <initializer_list>

namespace quarn_analysis::widths {

template <class Kernel, class Keep>
bool choose(int width, std::initializer_list<int> widths, Kernel kernel, Keep keep) {
    if (width == 0) {
        for (int w : widths)
            if (auto k = kernel(w)) {
                keep(w, k);
                break;
            }
        return true;
    }
    auto k = kernel(width);
    if (!k) return false;
    keep(width, k);
    return true;
}

} // namespace quarn_analysis::widths
