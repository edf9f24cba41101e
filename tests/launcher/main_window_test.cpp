#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "main-window.hpp"

namespace quillora {
namespace {

shell::Monitor monitor(std::uint32_t width, std::uint32_t height, double scale) {
    shell::Monitor m;
    m.work_width = width;
    m.work_height = height;
    m.scale_factor = scale;
    return m;
}

TEST(MinimumInnerSize, FromThePrimaryMonitorsWorkArea) {
    struct Case {
        std::uint32_t width, height;
        double scale;
        shell::LogicalSize expected;
    };
    const Case cases[] = {
        {1920, 1040, 1.0, {1024, 700}}, {1366, 728, 1.0, {1024, 700}},
        {1280, 680, 1.0, {1024, 664}},  {1024, 728, 1.0, {1008, 700}},
        {1920, 1032, 1.5, {1024, 672}}, {1366, 728, 1.25, {1024, 566.4}},
        {2560, 1400, 2.0, {1024, 684}},
    };
    for (const auto& c : cases) {
        const auto size = minimum_inner_size(std::optional(monitor(c.width, c.height, c.scale)));
        EXPECT_EQ(size, c.expected) << c.width << "x" << c.height << " @" << c.scale;
    }
}

TEST(MinimumInnerSize, CapWhenThereIsNoUsableMonitor) {
    const shell::LogicalSize cap{1024, 700};
    EXPECT_EQ(minimum_inner_size(std::optional<shell::Monitor>{}), cap);
    EXPECT_EQ(minimum_inner_size(std::unexpected(std::string("sin pantalla"))), cap);
    // 0 / 0 is not a number, which yields the cap rather than a broken size.
    EXPECT_EQ(minimum_inner_size(std::optional(monitor(0, 0, 0.0))), cap);
    EXPECT_EQ(
        minimum_inner_size(std::optional(monitor(1, 1, std::numeric_limits<double>::quiet_NaN()))),
        cap);
}

}  // namespace
}  // namespace quillora
