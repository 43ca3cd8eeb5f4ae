#include "vexlo_shell/menu_model.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace menu_zoom_test {

using vexlo_shell::menu::ZoomLevel;

TEST(MenuZoom, StepsMultiplyBySquareRootOfOnePointTwoAndClamp) {
    ZoomLevel zoom;
    for (int i = 0; i < 17; ++i)
        zoom.change(0.5);
    EXPECT_DOUBLE_EQ(ZoomLevel::factor(zoom.level()), std::pow(1.2, 8.5));
    zoom.change(0.5);
    EXPECT_NEAR(ZoomLevel::factor(zoom.level()), 5.0, 1e-12);
    zoom.change(0.5);
    EXPECT_NEAR(ZoomLevel::factor(zoom.level()), 5.0, 1e-12);

    EXPECT_EQ(zoom.reset(), 0.0);
    EXPECT_EQ(ZoomLevel::factor(zoom.level()), 1.0);
    for (int i = 0; i < 15; ++i)
        zoom.change(-0.5);
    EXPECT_DOUBLE_EQ(ZoomLevel::factor(zoom.level()), std::pow(1.2, -7.5));
    zoom.change(-0.5);
    EXPECT_NEAR(ZoomLevel::factor(zoom.level()), 0.25, 1e-12);
    zoom.change(-0.5);
    EXPECT_NEAR(ZoomLevel::factor(zoom.level()), 0.25, 1e-12);
}

} // namespace menu_zoom_test
