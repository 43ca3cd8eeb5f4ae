#pragma once
// K-means with greedy k-means++ seeding, Lloyd iterations and the best of several trials. The
// random source is ChaCha8 keyed from the seed 0, so equal input always gives equal labels.
#include <array>
#include <cstdint>
#include <vector>

namespace quarn_analysis::kmeans {

// ChaCha with 8 rounds, a 64-bit block counter and a zero nonce, keyed by eight PCG32 outputs
// expanded from a 64-bit seed.
class ChaCha8 {
public:
    explicit ChaCha8(std::uint64_t seed);
    std::uint32_t next_u32();
    std::uint64_t next_u64();
    // (next_u64 >> 11) * 2^-53, in [0, 1).
    double uniform();

    // The block function: `double_rounds` column-and-diagonal rounds, plus the input state.
    static std::array<std::uint32_t, 16> block(const std::array<std::uint32_t, 16>& state,
                                               int double_rounds);

private:
    void refill();
    std::array<std::uint32_t, 16> state_{};
    std::array<std::uint32_t, 16> block_{};
    std::size_t pos_ = 16;
};

std::vector<std::uint32_t> kmeans(const std::vector<std::vector<double>>& rows, std::size_t k,
                                  std::size_t trials);

} // namespace quarn_analysis::kmeans
