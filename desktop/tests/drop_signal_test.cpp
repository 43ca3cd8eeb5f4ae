// The payload of the "import:drop" page event.
#include "quarn_desktop_lib/drop_import.hpp"

#include "quarn_json/writer.hpp"

#include <gtest/gtest.h>

namespace drop_signal_test {

namespace {

using namespace quarn_desktop_lib::drop_import;

TEST(DropSignal, PhaseFirstThenCount) {
    EXPECT_EQ(quarn_json::to_string(payload({Phase::Leave, 0})), R"({"phase":"leave","count":0})");
    EXPECT_EQ(quarn_json::to_string(payload({Phase::Over, 3})), R"({"phase":"over","count":3})");
    EXPECT_EQ(quarn_json::to_string(payload({Phase::Drop, 2})), R"({"phase":"drop","count":2})");
}

} // namespace

} // namespace drop_signal_test
