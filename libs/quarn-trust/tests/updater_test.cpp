#include "quarn_trust/updater.hpp"

#include "quarn_json/writer.hpp"

#include <gtest/gtest.h>

namespace updater_test {

namespace {

using quarn_trust::updater::UpdateStatus;

TEST(UpdateStatus, WrittenWithItsStateAndOneMember) {
    const std::pair<UpdateStatus, const char*> cases[] = {
        {UpdateStatus::checking(), R"({"state":"checking"})"},
        {UpdateStatus::current(), R"({"state":"current"})"},
        {UpdateStatus::available("1.4.0"), R"({"state":"available","version":"1.4.0"})"},
        {UpdateStatus::pending("1.4.0"), R"({"state":"pending","version":"1.4.0"})"},
        {UpdateStatus::downloading(42), R"({"state":"downloading","percent":42})"},
        {UpdateStatus::ready("1.4.1"), R"({"state":"ready","version":"1.4.1"})"},
        {UpdateStatus::error("no network"), R"({"state":"error","error":"no network"})"},
    };
    for (const auto& [status, text] : cases)
        EXPECT_EQ(quarn_json::to_string(status.to_value()), text);
}

} // namespace

} // namespace updater_test
