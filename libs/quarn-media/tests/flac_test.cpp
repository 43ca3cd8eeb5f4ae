// The FLAC encoder's bit packer and checksums, and its frame headers.
#include "flac_support.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <random>

namespace flac_test {
namespace {

TEST(FlacBits, PacksMostSignificantFirst) {
    bits::BitWriter w;
    w.put(0b101, 3);
    w.put(0, 0); // nothing
    w.put(0b11111, 5);
    EXPECT_EQ(as_u8(w.bytes()), (std::vector<std::uint8_t>{0xBF}));
    w.put(0xABCD, 16);
    w.put(0x1, 1);
    EXPECT_EQ(w.pending(), 1u);
    w.align();
    EXPECT_EQ(as_u8(w.bytes()), (std::vector<std::uint8_t>{0xBF, 0xAB, 0xCD, 0x80}));
    w.put(0xFFFFFFFFFF, 32); // only the low 32 bits
    EXPECT_EQ(w.bytes().size(), 8u);
    EXPECT_EQ(as_u8(w.bytes()).back(), 0xFF);
}

TEST(FlacBits, UnaryWritesZerosThenOne) {
    bits::BitWriter w;
    w.unary(0);
    w.unary(6);
    EXPECT_EQ(as_u8(w.bytes()), (std::vector<std::uint8_t>{0x81})); // 1 0000001
    bits::BitWriter big;
    big.unary(71); // 71 zeros, then a one: nine bytes, the last 0x01
    EXPECT_EQ(as_u8(big.bytes()), (std::vector<std::uint8_t>{0, 0, 0, 0, 0, 0, 0, 0, 0x01}));
}

TEST(FlacBits, RiceRunEqualsUnaryAndPut) {
    // Values with quotients from 0 to far beyond one word, for every parameter.
    std::mt19937_64 rng(3);
    std::vector<std::uint32_t> values = {0, 1, 2, 31, 32, 33, 63, 64, 1000, 70000, 1u << 20};
    for (int i = 0; i < 200; ++i)
        values.push_back(rng() % 5000);
    for (std::uint32_t k = 0; k <= 14; ++k) {
        for (const std::uint32_t lead : {0u, 3u, 7u}) {
            bits::BitWriter fast, summed, plain;
            fast.put(0x55, lead);
            summed.put(0x55, lead);
            plain.put(0x55, lead);
            fast.rice(values, k);
            // With the sum given, as the subframe writer calls it.
            summed.rice(values, k, std::accumulate(values.begin(), values.end(), std::uint64_t{0}));
            for (const std::uint32_t u : values) {
                plain.unary(u >> k);
                plain.put(u, k);
            }
            fast.align();
            summed.align();
            plain.align();
            ASSERT_EQ(fast.bytes(), plain.bytes()) << "k " << k << " lead " << lead;
            ASSERT_EQ(summed.bytes(), plain.bytes()) << "k " << k << " lead " << lead;
        }
    }
}

TEST(FlacChecksums, SlicedCrcEqualsTheBitwiseDefinition) {
    auto bitwise = [](std::span<const std::byte> bytes) {
        std::uint16_t c = 0;
        for (const std::byte b : bytes) {
            c ^= static_cast<std::uint16_t>(std::to_integer<unsigned>(b) << 8);
            for (int i = 0; i < 8; ++i)
                c = static_cast<std::uint16_t>((c & 0x8000) ? (c << 1) ^ 0x8005 : c << 1);
        }
        return c;
    };
    std::mt19937_64 rng(5);
    std::vector<std::byte> data(100);
    for (auto& b : data)
        b = static_cast<std::byte>(rng() & 0xFF);
    for (std::size_t n = 0; n <= data.size(); ++n)
        ASSERT_EQ(flac::crc16(std::span(data).first(n)), bitwise(std::span(data).first(n))) << n;
}

TEST(FlacChecksums, KnownCheckValues) {
    const auto check = export_support::to_bytes("123456789");
    EXPECT_EQ(flac::crc8(check), 0xF4);    // CRC-8, polynomial 0x07
    EXPECT_EQ(flac::crc16(check), 0xFEE8); // CRC-16/UMTS, polynomial 0x8005
    EXPECT_EQ(flac::crc8({}), 0);
}

TEST(FlacFrame, HeaderFieldsAndFrameNumbers) {
    const OutputFormat stereo16{44100, 2, 16};
    const std::vector<std::int32_t> block(2 * 100, 7);
    const std::vector<std::pair<std::uint64_t, std::vector<std::uint8_t>>> numbers = {
        {0, {0x00}},
        {127, {0x7F}},
        {128, {0xC2, 0x80}},
        {2047, {0xDF, 0xBF}},
        {2048, {0xE0, 0xA0, 0x80}},
        {65536, {0xF0, 0x90, 0x80, 0x80}},
        {2147483648, {0xFE, 0x82, 0x80, 0x80, 0x80, 0x80, 0x80}},
    };
    for (const auto& [n, coded] : numbers) {
        const auto f = as_u8(flac::frame(stereo16, n, block));
        ASSERT_GT(f.size(), 8 + coded.size());
        EXPECT_EQ(f[0], 0xFF);
        EXPECT_EQ(f[1], 0xF8);
        EXPECT_EQ(f[2], 0x70);                // block size code 7, rate from STREAMINFO
        EXPECT_EQ(f[3], (1 << 4) | (4 << 1)); // two independent channels, 16 bits
        EXPECT_EQ(std::vector<std::uint8_t>(f.begin() + 4, f.begin() + 4 + coded.size()), coded)
            << n;
        const std::size_t after = 4 + coded.size();
        EXPECT_EQ((f[after] << 8) | f[after + 1], 99); // block size - 1
        const auto raw = flac::frame(stereo16, n, block);
        EXPECT_EQ(f[after + 2], flac::crc8(std::span(raw).first(after + 2)));
        const std::uint16_t crc = flac::crc16(std::span(raw).first(raw.size() - 2));
        EXPECT_EQ((f[f.size() - 2] << 8) | f.back(), crc);
    }
    const auto f24 =
        as_u8(flac::frame(OutputFormat{96000, 6, 24}, 0, std::vector<std::int32_t>(6)));
    EXPECT_EQ(f24[3], (5 << 4) | (6 << 1));
}

} // namespace
} // namespace flac_test
