// The solver names of synthesis models.
#include "quarn_contract/engine.hpp"

#include "quarn_contract_test/record_testing.hpp"

#include <gtest/gtest.h>

namespace engine_solver_test {

namespace {

using quarn_contract::engine::EngineSolver;
using record_testing::read_ok;
using record_testing::text_error;

TEST(EngineSolver, FourTagsShownAsThemselves) {
    const std::pair<EngineSolver, const char*> solvers[] = {{EngineSolver::Euler, "euler"},
                                                            {EngineSolver::Sde, "sde"},
                                                            {EngineSolver::Dpm3m, "dpm3m"},
                                                            {EngineSolver::Stork4, "stork4"}};
    for (const auto& [solver, tag] : solvers) {
        EXPECT_EQ(quarn_json::to_text(solver), std::string("\"") + tag + "\"");
        EXPECT_EQ(read_ok<EngineSolver>(std::string("\"") + tag + "\""), solver);
        EXPECT_EQ(quarn_contract::engine::display(solver), tag);
    }
    EXPECT_EQ(read_ok<EngineSolver>(R"({"dpm3m":null})"), EngineSolver::Dpm3m);
    const char* list = "one of `euler`, `sde`, `dpm3m`, `stork4`";
    EXPECT_EQ(text_error<EngineSolver>(R"("DPM3M")"),
              std::string("unknown variant `DPM3M`, expected ") + list);
    EXPECT_EQ(text_error<EngineSolver>(R"({"euler":null,"sde":null})"),
              "invalid value: map, expected map with a single key");
    EXPECT_EQ(text_error<EngineSolver>("{}"), "invalid value: map, expected map with a single key");
    EXPECT_EQ(text_error<EngineSolver>("0"), "invalid type: integer `0`, expected string or map");
}

} // namespace

} // namespace engine_solver_test
