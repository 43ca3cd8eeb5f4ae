// Whether a folder of graphics devices holds a render node the web engine could draw through,
// over real folders laid out as the kernel lays out /dev/dri.
#include "test_app.hpp"
#include "vexlo_shell/page_drawing.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace page_drawing_test {

using vexlo_shell::page_drawing::has_render_node;
using vexlo_test::TempDir;

TEST(PageDrawing, ARenderNodeIsWhatCounts) {
    struct Case {
        const char* what;
        std::vector<std::string> entries;
        bool render_node;
    };
    const Case cases[] = {
        {"a graphics card with its render node", {"card0", "renderD128"}, true},
        {"a second card's render node", {"card0", "card1", "renderD129"}, true},
        {"a display controller alone (no render node)", {"card0"}, false},
        {"an empty folder", {}, false},
        {"a name that only looks alike", {"render", "card0-renderD128"}, false},
    };
    for (const auto& c : cases) {
        TempDir dir;
        for (const auto& e : c.entries)
            std::ofstream(dir.path() / e) << "";
        EXPECT_EQ(has_render_node(dir.path()), c.render_node) << c.what;
    }
}

TEST(PageDrawing, NoFolderMeansNoRenderNode) {
    TempDir dir;
    EXPECT_FALSE(has_render_node(dir.path() / "dri"));
}

TEST(PageDrawing, ARenderNodeThatCannotBeOpenedDoesNotCount) {
    // A node that is listed but leads nowhere (a device gone, a container's dangling link) gives
    // the web engine nothing to draw through.
    TempDir dir;
    std::filesystem::create_symlink(dir.path() / "gone", dir.path() / "renderD128");
    EXPECT_FALSE(has_render_node(dir.path()));
}

} // namespace page_drawing_test
