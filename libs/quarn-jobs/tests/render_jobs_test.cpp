// The fixed tables of the render jobs; the renders themselves run through their channels in the
// wiring's media tests.
#include "quarn_jobs/render_jobs.hpp"

#include <gtest/gtest.h>

namespace render_jobs_test {

namespace {

TEST(MediaMasterSettings, PresetsFixTargetAndCeiling) {
    using quarn_contract::master::MasterPreset;
    namespace mm = quarn_jobs::render_jobs::master;
    EXPECT_EQ(mm::settings(MasterPreset::Streaming),
              (quarn_contract::master::MasterSettings{-14, -1}));
    EXPECT_EQ(mm::settings(MasterPreset::Club), (quarn_contract::master::MasterSettings{-9, -1}));
    EXPECT_EQ(mm::settings(MasterPreset::Podcast),
              (quarn_contract::master::MasterSettings{-16, -1}));
    EXPECT_EQ(mm::coded({"dest_exists", "/x already exists"}), "dest_exists: /x already exists");
}

} // namespace

} // namespace render_jobs_test
