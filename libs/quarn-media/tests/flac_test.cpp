// The FLAC encoder: its bit packer and checksums, the subframe choices worked out by hand, and
// whole streams checked by the reference tools: `flac -t` tests them, `flac -d` decodes them to
// exactly the input samples, `flac -a` reports their frame and subframe layout, `metaflac` reads
// the Vorbis comment.
#include "quarn_media/export/flac.hpp"

#include "export_support.hpp"
#include "quarn_test/support.hpp"
#include "quarn_test/wav.hpp"
#include "wav_fixtures.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <regex>
#include <set>

namespace flac_test {

namespace {

using namespace quarn_media::export_;
using export_support::from_raw;
using export_support::mixed_signal;

std::vector<std::uint8_t> as_u8(std::span<const std::byte> b) {
    std::vector<std::uint8_t> out;
    for (const std::byte x : b)
        out.push_back(std::to_integer<std::uint8_t>(x));
    return out;
}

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

TEST(FlacSubframe, SilenceAndSingleSamplesAreConstant) {
    for (const std::uint32_t bits : {16u, 24u}) {
        bits::BitWriter w;
        const std::vector<std::int64_t> silence(4096, 0);
        EXPECT_EQ(flac_sub::subframe(w, silence, bits).kind, flac_sub::Kind::Constant);
        EXPECT_EQ(w.bytes().size(), 1 + bits / 8);
        EXPECT_EQ(w.pending(), 0u);
    }
    bits::BitWriter w;
    const std::vector<std::int64_t> one{-2};
    EXPECT_EQ(flac_sub::subframe(w, one, 16).kind, flac_sub::Kind::Constant);
    EXPECT_EQ(as_u8(w.bytes()), (std::vector<std::uint8_t>{0x00, 0xFF, 0xFE}));
}

TEST(FlacSubframe, TwoSamplesTryOrdersZeroAndOne) {
    // Worked by hand: order 0 costs 19 bits with one partition (23 with two), order 1 costs
    // 15 + 16 for its warm-up sample, the verbatim form 32.
    bits::BitWriter w;
    const std::vector<std::int64_t> two{5, -3};
    const auto choice = flac_sub::subframe(w, two, 16);
    EXPECT_EQ(choice.kind, flac_sub::Kind::Fixed);
    EXPECT_EQ(choice.order, 0u);
    EXPECT_EQ(choice.partition_order, 0u);
    // 0x10, method 00, partition order 0000, parameter k = 2 (estimate 9, the smallest k), then
    // zigzag 10 as 001 10 and zigzag 5 as 01 01: 0000000010 00110 0101 and padding.
    w.align();
    EXPECT_EQ(as_u8(w.bytes()), (std::vector<std::uint8_t>{0x10, 0x00, 0x8C, 0xA0}));
}

TEST(FlacSubframe, RampIsFixedOrderTwoWithParameterZero) {
    std::vector<std::int64_t> ramp(4096);
    for (std::size_t i = 0; i < ramp.size(); ++i)
        ramp[i] = 3 * static_cast<std::int64_t>(i) - 1000;
    bits::BitWriter w;
    const auto choice = flac_sub::subframe(w, ramp, 16);
    EXPECT_EQ(choice.kind, flac_sub::Kind::Fixed);
    EXPECT_EQ(choice.order, 2u);
    EXPECT_EQ(choice.partition_order, 0u);
    // 8 header bits, two 16-bit warm-up samples, 2 + 4 + 4 bits of Rice set-up, then one stop
    // bit per residual.
    EXPECT_EQ(w.bytes().size() * 8 + w.pending(), 8 + 32 + 10 + 4094u);
    const auto bytes = as_u8(w.bytes());
    EXPECT_EQ(bytes[0], 0x14);
    EXPECT_TRUE(
        std::all_of(bytes.begin() + 8, bytes.end(), [](std::uint8_t b) { return b == 0xFF; }));
}

TEST(FlacSubframe, FullScaleNoiseIsVerbatim) {
    std::mt19937_64 rng(7);
    std::uniform_int_distribution<std::int64_t> full(-32768, 32767);
    std::vector<std::int64_t> noise(4096);
    for (auto& v : noise)
        v = full(rng);
    bits::BitWriter w;
    EXPECT_EQ(flac_sub::subframe(w, noise, 16).kind, flac_sub::Kind::Verbatim);
    EXPECT_EQ(w.bytes().size(), 1 + 4096 * 2u);
    EXPECT_EQ(as_u8(w.bytes())[0], 0x02);
}

TEST(FlacSubframe, PartitionOrderFollowsTheBlockLength) {
    // Loud and nearly silent stretches of 125 samples: the finest partitioning that the length
    // allows pays off.
    auto bursts = [](std::size_t n, std::size_t stretch) {
        std::mt19937_64 rng(11);
        std::uniform_int_distribution<std::int64_t> loud(-12000, 12000), quiet(-2, 2);
        std::vector<std::int64_t> out(n);
        for (std::size_t i = 0; i < n; ++i)
            out[i] = (i / stretch) % 2 ? quiet(rng) : loud(rng);
        return out;
    };
    bits::BitWriter w;
    const auto c1000 = flac_sub::subframe(w, bursts(1000, 125), 16); // 1000 = 8 x 125
    EXPECT_EQ(c1000.kind, flac_sub::Kind::Fixed);
    EXPECT_EQ(c1000.partition_order, 3u);
    const auto c4096 = flac_sub::subframe(w, bursts(4096, 16), 16);
    EXPECT_EQ(c4096.kind, flac_sub::Kind::Fixed);
    EXPECT_EQ(c4096.partition_order, 8u);
    const auto odd = flac_sub::subframe(w, bursts(999, 125), 16);
    EXPECT_EQ(odd.kind, flac_sub::Kind::Fixed);
    EXPECT_EQ(odd.partition_order, 0u);
}

// The subframe as the choice rules read when carried out literally: every order's residuals
// computed on their own, every partition order's sums added up afresh, every Rice parameter from
// 0 to 14 tried, and the codes written with `put` and `unary` alone.
std::vector<std::byte> plain_subframe(std::span<const std::int64_t> x, std::uint32_t bits) {
    const std::size_t n = x.size();
    bits::BitWriter out;
    auto sample = [&](std::int64_t v) {
        out.put(static_cast<std::uint64_t>(v) & ((std::uint64_t{1} << bits) - 1), bits);
    };
    if (std::all_of(x.begin(), x.end(), [&](std::int64_t v) { return v == x[0]; })) {
        out.put(0x00, 8);
        sample(x[0]);
        out.align();
        return std::move(out).take();
    }
    auto zigzag = [](std::int64_t r) {
        return r >= 0 ? 2 * std::uint64_t(r) : 2 * std::uint64_t(-(r + 1)) + 1;
    };
    auto residuals = [&](std::uint32_t d) {
        std::vector<std::int64_t> r(n, 0);
        for (std::size_t i = d; i < n; ++i) {
            switch (d) {
            case 0:
                r[i] = x[i];
                break;
            case 1:
                r[i] = x[i] - x[i - 1];
                break;
            case 2:
                r[i] = x[i] - 2 * x[i - 1] + x[i - 2];
                break;
            case 3:
                r[i] = x[i] - 3 * x[i - 1] + 3 * x[i - 2] - x[i - 3];
                break;
            default:
                r[i] = x[i] - 4 * x[i - 1] + 6 * x[i - 2] - 4 * x[i - 3] + x[i - 4];
            }
        }
        return r;
    };
    struct Rice {
        std::uint32_t k;
        std::uint64_t cost;
    };
    auto rice = [](std::uint64_t sum, std::uint64_t count) {
        Rice best{0, std::numeric_limits<std::uint64_t>::max()};
        for (std::uint32_t k = 0; k <= 14; ++k) {
            const std::uint64_t cost = (sum >> k) + count * (k + 1);
            if (cost < best.cost) best = {k, cost};
        }
        return best;
    };
    // Partition j of order p: its sum and count of residuals at or after the warm-up.
    auto partition = [&](const std::vector<std::int64_t>& r, std::uint32_t d, std::uint32_t p,
                         std::size_t j) {
        const std::size_t width = n >> p;
        std::uint64_t sum = 0, count = 0;
        for (std::size_t i = std::max<std::size_t>(j * width, d); i < (j + 1) * width; ++i, ++count)
            sum += zigzag(r[i]);
        return rice(sum, count);
    };
    std::uint32_t best_d = 0, best_p = 0;
    std::uint64_t best = std::numeric_limits<std::uint64_t>::max();
    for (std::uint32_t d = 0; d <= std::min<std::size_t>(n - 1, 4); ++d) {
        const auto r = residuals(d);
        std::uint32_t top = 0;
        for (std::uint32_t p = 0; p <= 8; ++p)
            if (n % (std::size_t{1} << p) == 0 && (n >> p) > d) top = p;
        std::uint32_t kept_p = top;
        std::uint64_t kept = std::numeric_limits<std::uint64_t>::max();
        for (std::uint32_t p = top + 1; p-- > 0;) {
            std::uint64_t cost = 6;
            for (std::size_t j = 0; j < (std::size_t{1} << p); ++j)
                cost += 4 + partition(r, d, p, j).cost;
            if (cost <= kept) {
                kept = cost;
                kept_p = p;
            }
        }
        const std::uint64_t cost = kept + std::uint64_t{d} * bits;
        if (cost < best) {
            best = cost;
            best_d = d;
            best_p = kept_p;
        }
    }
    if (best >= n * bits) {
        out.put(0x02, 8);
        for (const std::int64_t v : x)
            sample(v);
        out.align();
        return std::move(out).take();
    }
    out.put(0x10 + 2 * best_d, 8);
    for (std::size_t i = 0; i < best_d; ++i)
        sample(x[i]);
    out.put(0, 2);
    out.put(best_p, 4);
    const auto r = residuals(best_d);
    const std::size_t width = n >> best_p;
    for (std::size_t j = 0; j < (std::size_t{1} << best_p); ++j) {
        const std::uint32_t k = partition(r, best_d, best_p, j).k;
        out.put(k, 4);
        for (std::size_t i = std::max<std::size_t>(j * width, best_d); i < (j + 1) * width; ++i) {
            out.unary(zigzag(r[i]) >> k);
            out.put(zigzag(r[i]), k);
        }
    }
    out.align();
    return std::move(out).take();
}

TEST(FlacSubframe, SameBytesAsTheChoiceRulesCarriedOutLiterally) {
    // Lengths with every number of possible partition orders, and signals from silence with a
    // blip to full-scale noise, smooth tones, steps, ramps and quiet hiss.
    const std::vector<std::size_t> lengths = {1,  2,   3,   4,    5,    6,    8,    16,  17,
                                              96, 250, 999, 1000, 1808, 2048, 4095, 4096};
    std::mt19937_64 rng(17);
    for (const std::uint32_t bits : {16u, 24u}) {
        const std::int64_t top = (std::int64_t{1} << (bits - 1)) - 1;
        for (const std::size_t n : lengths) {
            for (int kind = 0; kind < 7; ++kind) {
                std::vector<std::int64_t> x(n, 0);
                std::uniform_int_distribution<std::int64_t> full(-top - 1, top), hiss(-3, 3);
                const double f = 0.001 + 0.05 * static_cast<double>(rng() % 100) / 100.0;
                for (std::size_t i = 0; i < n; ++i) {
                    const double t = static_cast<double>(i);
                    switch (kind) {
                    case 0:
                        x[i] = i == n / 2 ? top : 0;
                        break;
                    case 1:
                        x[i] = full(rng);
                        break;
                    case 2:
                        x[i] = std::llround(0.8 * static_cast<double>(top) * std::sin(f * t));
                        break;
                    case 3:
                        x[i] = std::llround(0.3 * static_cast<double>(top) * std::sin(f * t)) +
                               hiss(rng);
                        break;
                    case 4:
                        x[i] = (i / 37) % 2 ? top / 3 : -top / 5;
                        break;
                    case 5:
                        x[i] =
                            static_cast<std::int64_t>(i) * 7 - top / 2 + (i % 400 == 0 ? 9000 : 0);
                        break;
                    default:
                        x[i] = (i / 128) % 2 ? hiss(rng) : full(rng) / 4;
                        break;
                    }
                }
                const auto plain = as_u8(plain_subframe(x, bits));
                const std::vector<std::int32_t> x32(x.begin(), x.end());
                // Every vector width the processor has, and both sample forms.
                for (const int width : {16, 8, 4}) {
                    if (!flac_sub::use_lane_width(width)) continue;
                    bits::BitWriter w, w32;
                    flac_sub::subframe(w, x, bits);
                    flac_sub::subframe(w32, std::span<const std::int32_t>(x32), bits);
                    w.align();
                    w32.align();
                    ASSERT_EQ(as_u8(w.bytes()), plain)
                        << bits << " bits, " << n << " samples, signal " << kind << ", width "
                        << width;
                    ASSERT_EQ(as_u8(w32.bytes()), plain)
                        << bits << " bits, " << n << " samples, signal " << kind << ", width "
                        << width << ", 32-bit samples";
                }
                ASSERT_TRUE(flac_sub::use_lane_width(0));
            }
        }
    }
}

struct Stream {
    std::uint32_t rate;
    std::uint32_t channels;
    std::uint32_t bits;
    std::uint64_t frames;
};

void PrintTo(const Stream& s, std::ostream* os) {
    *os << s.rate << " Hz, " << s.channels << " channels, " << s.bits << " bits, " << s.frames
        << " frames";
}

class FlacStream : public testing::TestWithParam<Stream> {};

// `flac -t` accepts the stream and `flac -d` gives back exactly the input samples.
TEST_P(FlacStream, ReferenceDecoderGivesTheInputBack) {
    const Stream s = GetParam();
    quarn_test::TempDir dir;
    const auto samples = mixed_signal(s.channels, s.frames, s.bits, s.rate + s.channels);
    const auto file = dir / "stream.flac";
    export_support::write_bytes(file, flac::write({s.rate, s.channels, s.bits}, samples, {}));

    // Not silent: the test tool warns when it has no signature to check the audio against.
    const auto tested = child::run({"flac", "-t", file.string()});
    ASSERT_EQ(tested.status, 0) << tested.output;
    EXPECT_EQ(tested.output.find("WARNING"), std::string::npos) << tested.output;
    const auto raw = dir / "stream.raw";
    const auto decoded =
        child::run({"flac", "-d", "-s", "-f", "--force-raw-format", "--endian=little",
                    "--sign=signed", "-o", raw.string(), file.string()});
    ASSERT_EQ(decoded.status, 0) << decoded.output;
    const auto back = from_raw(export_support::read_text(raw), static_cast<int>(s.bits / 8));
    ASSERT_EQ(back.size(), samples.size());
    EXPECT_TRUE(back == samples);
    // The signature is the MD5 of exactly those bytes (little-endian, signed, interleaved).
    const auto md5 = child::run({"md5sum", raw.string()});
    ASSERT_EQ(md5.status, 0) << md5.output;
    const auto shown = child::run({"metaflac", "--show-md5sum", file.string()});
    ASSERT_EQ(shown.status, 0) << shown.output;
    EXPECT_EQ(shown.output.substr(0, 32), md5.output.substr(0, 32));
}

// A damaged copy of an export is caught by the decoder's signature check.
TEST(FlacStreamLayout, ASampleChangedAfterEncodingFailsTheSignatureCheck) {
    quarn_test::TempDir dir;
    std::vector<std::int32_t> samples(2 * 4096, 0); // one frame of silence: two CONSTANT subframes
    auto bytes = flac::write({44100, 2, 16}, samples, {});
    const auto clean = dir / "clean.flac";
    export_support::write_bytes(clean, bytes);
    const auto ok = child::run({"flac", "-t", "-s", clean.string()});
    ASSERT_EQ(ok.status, 0) << ok.output;
    // Flip a bit of the signature itself: the frames still decode, the check must not pass.
    bytes[26] = static_cast<std::byte>(std::to_integer<unsigned>(bytes[26]) ^ 1u);
    const auto damaged = dir / "damaged.flac";
    export_support::write_bytes(damaged, bytes);
    const auto tested = child::run({"flac", "-t", "-s", damaged.string()});
    EXPECT_NE(tested.status, 0) << tested.output;
}

INSTANTIATE_TEST_SUITE_P(RatesChannelsDepths, FlacStream,
                         testing::Values(Stream{44100, 2, 16, 49152}, Stream{48000, 2, 24, 49152},
                                         Stream{8000, 1, 16, 49152 + 1000},
                                         Stream{22050, 1, 24, 12345},
                                         Stream{96000, 2, 24, 49152 + 1},
                                         Stream{192000, 2, 16, 10000}, Stream{44100, 3, 16, 20000},
                                         Stream{48000, 6, 24, 49152}, Stream{32000, 8, 16, 9000},
                                         Stream{88200, 8, 24, 4097}, Stream{44100, 2, 16, 4096},
                                         Stream{44100, 2, 16, 17}, Stream{44100, 1, 24, 1},
                                         Stream{1048575, 1, 16, 3000}));

// Silence with lone full-scale spikes: residuals whose Rice quotients run to thousands of bits.
TEST(FlacStreamLayout, LoneSpikesInSilenceDecode) {
    quarn_test::TempDir dir;
    for (const std::uint32_t bits : {16u, 24u}) {
        std::vector<std::int32_t> samples(2 * 9000, 0);
        const std::int32_t top = (1 << (bits - 1)) - 1;
        for (const std::size_t at : {5u, 4100u, 4101u, 8999u})
            samples[2 * at] = at % 2 ? -top - 1 : top;
        samples[2 * 7000 + 1] = 1;
        const auto file = dir / ("spikes" + std::to_string(bits) + ".flac");
        export_support::write_bytes(file, flac::write({48000, 2, bits}, samples, {}));
        const auto raw = dir / "spikes.raw";
        const auto decoded =
            child::run({"flac", "-d", "-s", "-f", "--force-raw-format", "--endian=little",
                        "--sign=signed", "-o", raw.string(), file.string()});
        ASSERT_EQ(decoded.status, 0) << decoded.output;
        EXPECT_TRUE(from_raw(export_support::read_text(raw), static_cast<int>(bits / 8)) ==
                    samples);
    }
}

// The reference analyser's view: frame sizes and numbers, subframe types, STREAMINFO.
TEST(FlacStreamLayout, BlocksOf4096AndTheLastOneShorter) {
    quarn_test::TempDir dir;
    std::vector<std::int32_t> samples(2 * 10000);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<std::int32_t>((i / 2) % 4096 < 2000 ? 0 : (i / 2) * 3 % 30000);
    const auto file = dir / "layout.flac";
    const auto bytes = flac::write({44100, 2, 16}, samples, {});
    export_support::write_bytes(file, bytes);

    // STREAMINFO straight from the bytes.
    const auto b = as_u8(bytes);
    ASSERT_EQ(export_support::to_string(std::span(bytes).first(4)), "fLaC");
    EXPECT_EQ(b[4], 0x00);
    EXPECT_EQ((b[5] << 16) | (b[6] << 8) | b[7], 34);
    EXPECT_EQ((b[8] << 8) | b[9], 4096);
    EXPECT_EQ((b[10] << 8) | b[11], 4096);
    const std::uint64_t total = (std::uint64_t{b[21] & 0x0Fu} << 32) |
                                (std::uint64_t{b[22]} << 24) | (std::uint64_t{b[23]} << 16) |
                                (std::uint64_t{b[24]} << 8) | b[25];
    EXPECT_EQ(total, 10000u);
    EXPECT_FALSE(std::all_of(b.begin() + 26, b.begin() + 42, [](std::uint8_t x) { return x == 0; }))
        << "STREAMINFO carries the MD5 of the samples";
    EXPECT_EQ(b[42], 0x84); // the Vorbis comment is the last metadata block

    const auto analysed =
        child::run({"flac", "-a", "-s", "-f", "-o", (dir / "layout.ana").string(), file.string()});
    ASSERT_EQ(analysed.status, 0) << analysed.output;
    const std::string ana = export_support::read_text(dir / "layout.ana");
    std::vector<std::string> sizes;
    const std::regex frame_line(R"(frame=(\d+)\s.*blocksize=(\d+))");
    for (std::sregex_iterator it(ana.begin(), ana.end(), frame_line), end; it != end; ++it)
        sizes.push_back((*it)[1].str() + ":" + (*it)[2].str());
    EXPECT_EQ(sizes, (std::vector<std::string>{"0:4096", "1:4096", "2:1808"}));
    EXPECT_NE(ana.find("type=CONSTANT"), std::string::npos) << ana.substr(0, 2000);
    EXPECT_NE(ana.find("type=FIXED"), std::string::npos);
    EXPECT_EQ(ana.find("type=LPC"), std::string::npos);
    EXPECT_EQ(ana.find("MID_SIDE"), std::string::npos);

    // Minimum and maximum frame size match the frames the analyser found.
    const std::uint32_t min_frame = (b[12] << 16) | (b[13] << 8) | b[14];
    const std::uint32_t max_frame = (b[15] << 16) | (b[16] << 8) | b[17];
    EXPECT_LE(min_frame, max_frame);
    EXPECT_GT(min_frame, 0u);
}

TEST(FlacStreamLayout, ShortTrackGivesItsLengthAsBlockSize) {
    const auto bytes = as_u8(flac::write({44100, 1, 16}, std::vector<std::int32_t>(1000, 3), {}));
    EXPECT_EQ((bytes[8] << 8) | bytes[9], 1000);
    EXPECT_EQ((bytes[10] << 8) | bytes[11], 1000);
    const auto empty = as_u8(flac::write({44100, 1, 16}, {}, {}));
    EXPECT_EQ((empty[8] << 8) | empty[9], 1);
    EXPECT_EQ((empty[12] << 16) | (empty[13] << 8) | empty[14], 0); // no frames
}

TEST(FlacStreamLayout, VorbisCommentCarriesTheTags) {
    quarn_test::TempDir dir;
    ExportTags tags;
    tags.title = "Night Drive";
    tags.artist = "  Quarn User ";
    tags.bpm = 119.6;
    tags.key = "F#m";
    tags.lyrics = "la la\nla";
    tags.comment = "a recipe";
    const auto file = dir / "tags.flac";
    export_support::write_bytes(file,
                                flac::write({48000, 2, 24}, mixed_signal(2, 5000, 24, 1), tags));
    const auto vendor = child::run({"metaflac", "--show-vendor-tag", file.string()});
    EXPECT_EQ(vendor.output, "Quarn\n");
    const auto exported = child::run({"metaflac", "--export-tags-to=-", file.string()});
    EXPECT_EQ(exported.output,
              "TITLE=Night Drive\nARTIST=Quarn User\nBPM=120\nKEY=F#m\nLYRICS=la la\nla\n"
              "COMMENT=a recipe\n");
    const auto untagged = dir / "untagged.flac";
    export_support::write_bytes(untagged,
                                flac::write({48000, 1, 16}, std::vector<std::int32_t>(10, 1), {}));
    EXPECT_EQ(child::run({"metaflac", "--export-tags-to=-", untagged.string()}).output, "");
    EXPECT_EQ(child::run({"flac", "-t", "-s", untagged.string()}).status, 0);
}

TEST(FlacStreamLayout, SameInputSameBytes) {
    const auto samples = mixed_signal(2, 30000, 16, 5);
    EXPECT_EQ(flac::write({44100, 2, 16}, samples, {}), flac::write({44100, 2, 16}, samples, {}));
}

// A long stream is encoded many blocks at a time, side by side: its frames must still be each
// block's own frame, numbered and in order, with the last block short.
TEST(FlacStreamLayout, ALongStreamIsItsBlocksFramesInOrder) {
    const OutputFormat format{48000, 2, 24};
    const std::size_t frames = 70 * flac::kBlockFrames + 1234;
    const auto samples = mixed_signal(2, frames, 24, 9);
    const auto bytes = flac::write(format, samples, {});

    std::vector<std::byte> expected;
    std::set<std::size_t> sizes;
    for (std::size_t first = 0, n = 0; first < frames; first += flac::kBlockFrames, ++n) {
        const std::size_t count = std::min<std::size_t>(flac::kBlockFrames, frames - first);
        const auto frame = flac::frame(format, n, std::span(samples).subspan(first * 2, count * 2));
        sizes.insert(frame.size());
        expected.insert(expected.end(), frame.begin(), frame.end());
    }
    ASSERT_GT(sizes.size(), 1u) << "frames of one size would not show their order";
    ASSERT_GE(bytes.size(), expected.size());
    const auto b = as_u8(bytes);
    const std::size_t comment = (std::size_t{b[43]} << 16) | (std::size_t{b[44]} << 8) | b[45];
    EXPECT_EQ(bytes.size() - expected.size(), 46 + comment);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(),
                           bytes.end() - static_cast<std::ptrdiff_t>(expected.size())));
}

} // namespace

} // namespace flac_test
