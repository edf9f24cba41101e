// The rule every backend's window follows when it attaches its features: in the table's order,
// a required feature that fails ends the window with its reason, an optional one's reason goes
// to the log and the rest still attach. And each feature's slot is its own.

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "feature.hpp"

namespace {

struct FakeWindow {
    std::set<int> failing;
    std::vector<int> attached;
};

template <int N>
std::expected<void, std::string> attach(FakeWindow& window) {
    window.attached.push_back(N);
    if (window.failing.contains(N)) {
        return std::unexpected("no se pudo " + std::to_string(N));
    }
    return {};
}

using TestFeature = shell::Feature<FakeWindow>;

// Optional, required, optional, required, optional.
constexpr std::array<TestFeature, 5> TABLE{{
    {"uno", false, &attach<1>},
    {"dos", true, &attach<2>},
    {"tres", false, &attach<3>},
    {"cuatro", true, &attach<4>},
    {"cinco", false, &attach<5>},
}};

TEST(AttachFeatures, RequiredFailuresEndTheWindowOptionalOnesAreLogged) {
    struct Case {
        std::set<int> failing;
        std::vector<int> attached;
        std::vector<std::string> logged;
        std::optional<std::string> error;
    };
    const Case cases[] = {
        {{}, {1, 2, 3, 4, 5}, {}, std::nullopt},
        {{1, 5}, {1, 2, 3, 4, 5}, {"no se pudo 1", "no se pudo 5"}, std::nullopt},
        {{3, 4}, {1, 2, 3, 4}, {"no se pudo 3"}, "no se pudo 4"},
        {{2, 4}, {1, 2}, {}, "no se pudo 2"},
    };
    for (const Case& c : cases) {
        FakeWindow window{c.failing, {}};
        std::vector<std::string> logged;
        auto result =
            shell::attach_features(std::span<const TestFeature>(TABLE), window,
                                   [&](const std::string& line) { logged.push_back(line); });
        SCOPED_TRACE(testing::PrintToString(c.failing));
        EXPECT_EQ(window.attached, c.attached);
        EXPECT_EQ(logged, c.logged);
        if (c.error) {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error(), *c.error);
        } else {
            EXPECT_TRUE(result.has_value());
        }
    }
}

TEST(FeatureSlots, EachTypeHasOneSlotMadeOnFirstUse) {
    struct Zoom {
        double factor = 1.0;
    };
    struct Print {
        int jobs = 0;
    };
    shell::FeatureSlots slots;
    EXPECT_EQ(slots.find<Zoom>(), nullptr);
    slots.slot<Zoom>().factor = 1.5;
    slots.slot<Print>().jobs = 2;
    ASSERT_NE(slots.find<Zoom>(), nullptr);
    EXPECT_EQ(slots.find<Zoom>(), &slots.slot<Zoom>());
    EXPECT_EQ(slots.slot<Zoom>().factor, 1.5);
    EXPECT_EQ(slots.find<Print>()->jobs, 2);
}

}  // namespace
