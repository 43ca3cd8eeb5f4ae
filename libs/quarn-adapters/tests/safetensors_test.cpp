#include "quarn_adapters/safetensors.hpp"

#include "quarn_test/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <string>

namespace safetensors_test {

namespace {

using quarn_adapters::safetensors::header_problem;
using quarn_adapters::safetensors::safetensors_problem;

std::string le64(std::uint64_t n) {
    std::string out;
    for (int i = 0; i < 8; ++i)
        out += static_cast<char>((n >> (8 * i)) & 0xFF);
    return out;
}

struct HeaderCase {
    const char* header;
    std::uint64_t data;
    std::optional<std::string> problem;
};

class HeaderProblem : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(HeaderProblem, FirstProblemOrNone) {
    const auto& c = GetParam();
    EXPECT_EQ(header_problem(c.header, c.data), c.problem) << c.header;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HeaderProblem,
    ::testing::Values(
        HeaderCase{R"({"w":{"dtype":"F32","shape":[2],"data_offsets":[0,8]}})", 8, std::nullopt},
        HeaderCase{"{\"a\":1} x", 0, "safetensors header is not valid JSON"},
        HeaderCase{"{\"a\":01}", 0, "safetensors header is not valid JSON"},
        HeaderCase{"[1]", 0, "safetensors header is not a JSON object"},
        HeaderCase{"{}", 0, "safetensors header describes no tensors"},
        HeaderCase{R"({"__metadata__":{"k":"v"}})", 0, "safetensors header describes no tensors"},
        HeaderCase{R"({"__metadata__":[]})", 0, "safetensors __metadata__ is malformed"},
        HeaderCase{R"({"__metadata__":{"k":"v","k":1}})", 0,
                   "safetensors __metadata__ values must be strings"},
        HeaderCase{R"({"w":[1]})", 0, "tensor 'w' is not an object"},
        HeaderCase{R"({"w":{"dtype":"F32","shape":[]}})", 4,
                   "tensor 'w' does not have exactly dtype/shape/data_offsets"},
        HeaderCase{R"({"w":{"dtype":"F32","shape":[],"data_offsets":[0,4],"x":1}})", 4,
                   "tensor 'w' does not have exactly dtype/shape/data_offsets"},
        HeaderCase{R"({"w":{"dtype":"U16","shape":[],"data_offsets":[0,2]}})", 2,
                   "tensor 'w' has an unsupported dtype"},
        HeaderCase{R"({"w":{"dtype":"f32","shape":[],"data_offsets":[0,4]}})", 4,
                   "tensor 'w' has an unsupported dtype"},
        HeaderCase{R"({"w":{"dtype":"F32","shape":[4.0],"data_offsets":[0,16]}})", 16,
                   "tensor 'w' has a malformed shape"},
        HeaderCase{R"({"w":{"dtype":"U8","shape":[9007199254740992],"data_offsets":[0,1]}})", 1,
                   "tensor 'w' has a malformed shape"},
        HeaderCase{R"({"w":{"dtype":"U8","shape":[-1],"data_offsets":[0,1]}})", 1,
                   "tensor 'w' has a malformed shape"},
        HeaderCase{R"({"w":{"dtype":"U8","shape":[1,1,1,1,1,1,1,1,1],"data_offsets":[0,1]}})", 1,
                   "tensor 'w' has a malformed shape"},
        HeaderCase{R"({"w":{"dtype":"U8","shape":[1],"data_offsets":[0]}})", 1,
                   "tensor 'w' has malformed data_offsets"},
        HeaderCase{R"({"w":{"dtype":"U8","shape":[1],"data_offsets":[0,1.0]}})", 1,
                   "tensor 'w' has malformed data_offsets"},
        HeaderCase{R"({"w":{"dtype":"U8","shape":[1],"data_offsets":[-1,0]}})", 1,
                   "tensor 'w' has data_offsets outside the file"},
        HeaderCase{R"({"w":{"dtype":"U8","shape":[0],"data_offsets":[1,0]}})", 1,
                   "tensor 'w' has data_offsets outside the file"},
        HeaderCase{R"({"w":{"dtype":"U8","shape":[2],"data_offsets":[0,2]}})", 1,
                   "tensor 'w' has data_offsets outside the file"},
        HeaderCase{R"({"w":{"dtype":"F64","shape":[],"data_offsets":[0,4]}})", 4,
                   "tensor 'w' byte range does not match its dtype and shape"},
        // A product past 128 bits is a mismatch, not a wrap-around.
        HeaderCase{R"({"w":{"dtype":"F64","shape":[9007199254740991,9007199254740991,)"
                   R"(9007199254740991,9007199254740991,9007199254740991,9007199254740991,)"
                   R"(9007199254740991,9007199254740991],"data_offsets":[0,0]}})",
                   0, "tensor 'w' byte range does not match its dtype and shape"},
        // Scalars take exactly one element; a zero dimension takes nothing.
        HeaderCase{R"({"s":{"dtype":"I16","shape":[],"data_offsets":[0,2]},)"
                   R"("z":{"dtype":"F32","shape":[3,0],"data_offsets":[2,2]}})",
                   2, std::nullopt},
        HeaderCase{R"({"a":{"dtype":"U8","shape":[2],"data_offsets":[0,2]},)"
                   R"("b":{"dtype":"U8","shape":[2],"data_offsets":[0,2]}})",
                   2, "safetensors tensors overlap"},
        HeaderCase{R"({"a":{"dtype":"U8","shape":[2],"data_offsets":[0,2]},)"
                   R"("b":{"dtype":"U8","shape":[2],"data_offsets":[3,5]}})",
                   5, "safetensors tensors leave a hole in the data"},
        HeaderCase{R"({"a":{"dtype":"U8","shape":[2],"data_offsets":[0,2]}})", 3,
                   "safetensors data has bytes no tensor claims"},
        // An empty tensor at the start of another one is not an overlap.
        HeaderCase{R"({"a":{"dtype":"U8","shape":[2],"data_offsets":[0,2]},)"
                   R"("e":{"dtype":"U8","shape":[0],"data_offsets":[0,0]}})",
                   2, std::nullopt},
        // Duplicate keys count once with their last value, at their first position.
        HeaderCase{R"({"w":{"dtype":"BOOL","dtype":"F32","shape":[],"data_offsets":[0,4]}})", 4,
                   std::nullopt},
        HeaderCase{R"({"a":{"dtype":"U8","shape":[1],"data_offsets":[0,1]},"b":[],)"
                   R"("a":{"dtype":"U8","shape":[1],"data_offsets":[0,9]}})",
                   1, "tensor 'a' has data_offsets outside the file"},
        // Array-index keys come first in numeric order: 2 before 10 before a.
        HeaderCase{R"({"a":5,"10":5,"2":5})", 0, "tensor '2' is not an object"},
        HeaderCase{R"({"a":5,"02":5,"10":5})", 0, "tensor '10' is not an object"},
        HeaderCase{R"({"it's\u00e9\ud83d\ude00":5})", 0, "tensor 'it?s???\x27 is not an object"}));

TEST(HeaderProblem, DeepNestingIsNotJson) {
    const auto nested = [](int depth) {
        return "{\"w\":" + std::string(static_cast<std::size_t>(depth - 1), '[') +
               std::string(static_cast<std::size_t>(depth - 1), ']') + "}";
    };
    EXPECT_EQ(header_problem(nested(127), 0), "tensor 'w' is not an object");
    EXPECT_EQ(header_problem(nested(128), 0), "safetensors header is not valid JSON");
}

TEST(HeaderProblem, LongTensorNamesAreShortened) {
    const std::string key(100, 'k');
    EXPECT_EQ(header_problem("{\"" + key + "\":1}", 0),
              "tensor '" + std::string(61, 'k') + "...' is not an object");
    const std::string exact(64, 'k');
    EXPECT_EQ(header_problem("{\"" + exact + "\":1}", 0),
              "tensor '" + exact + "' is not an object");
}

class SafetensorsFile : public ::testing::Test {
protected:
    std::filesystem::path write(const std::string& bytes) {
        const auto path = dir.path() / ("f" + std::to_string(count++) + ".safetensors");
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
    std::filesystem::path with_header(const std::string& header, std::size_t data) {
        return write(le64(header.size()) + header + std::string(data, '\x01'));
    }
    quarn_test::TempDir dir;
    int count = 0;
};

TEST_F(SafetensorsFile, LengthPrefixAndHeaderBounds) {
    EXPECT_EQ(safetensors_problem(dir.path() / "missing"), "file is missing or unreadable");
    EXPECT_EQ(safetensors_problem(write(std::string(8, '\0'))),
              "file is missing or too small to be safetensors");
    EXPECT_EQ(safetensors_problem(write(le64(1) + "{")),
              "safetensors header length is out of bounds");
    EXPECT_EQ(safetensors_problem(write("PK\x03\x04" + std::string(8, '\xff'))),
              "file is a pickle/zip container, not safetensors");
    EXPECT_EQ(safetensors_problem(write("\x80\x02" + std::string(8, '\x7f'))),
              "file is a pickle/zip container, not safetensors");
    EXPECT_EQ(safetensors_problem(write(le64(1048577) + "{}")),
              "safetensors header length is out of bounds");
    EXPECT_EQ(safetensors_problem(write(le64(1048576) + "{}")),
              "safetensors header exceeds the file");
    EXPECT_EQ(safetensors_problem(write(le64(4) + "{\"\xff\"")),
              "safetensors header is not valid UTF-8");
}

TEST_F(SafetensorsFile, HeaderOfTheLargestLengthIsRead) {
    std::string header = R"({"w":{"dtype":"U8","shape":[3],"data_offsets":[0,3]}})";
    header.resize(1048576, ' ');
    EXPECT_EQ(safetensors_problem(with_header(header, 3)), std::nullopt);
}

TEST_F(SafetensorsFile, ByteOrderMarkIsDroppedAndTheDataLengthCounts) {
    const std::string tensor = R"({"w":{"dtype":"F16","shape":[2,2],"data_offsets":[0,8]}})";
    EXPECT_EQ(safetensors_problem(with_header(tensor, 8)), std::nullopt);
    EXPECT_EQ(safetensors_problem(with_header("\xEF\xBB\xBF" + tensor, 8)), std::nullopt);
    EXPECT_EQ(safetensors_problem(with_header(tensor, 9)),
              "safetensors data has bytes no tensor claims");
    EXPECT_EQ(safetensors_problem(with_header(tensor, 7)),
              "tensor 'w' has data_offsets outside the file");
}

} // namespace

} // namespace safetensors_test
