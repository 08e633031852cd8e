// The live pace with a fake clock: a consumer asking at any rate gets one sample per due time,
// none before it, and after a stall one sample at once and the next an interval later.
#include "picture/live_pace.h"

#include <gtest/gtest.h>

#include <vector>

namespace qz_test {
namespace {

constexpr int64_t kInterval = 333333;  // 30 frames per second

// Asks every `askEvery` ticks from 0 to `until` (a consumer polling RequestSample) and records
// when samples were taken. `stallFrom`..`stallTo`: nobody asks.
std::vector<int64_t> Drive(int64_t askEvery, int64_t until, int64_t stallFrom = -1,
                           int64_t stallTo = -1) {
    qz::LivePace pace(kInterval);
    std::vector<int64_t> taken;
    for (int64_t now = 0; now <= until; now += askEvery) {
        if (now >= stallFrom && now < stallTo) continue;
        if (pace.TicksUntilDue(now) == 0) {
            pace.Took(now);
            taken.push_back(now);
        }
    }
    return taken;
}

TEST(LivePace, OneSamplePerDueTimeWhateverTheAskingRate) {
    struct Case {
        const char* name;
        int64_t askEvery;
    };
    const Case cases[] = {{"every tick of 1 ms", 10000},
                          {"every 100 us", 1000},
                          {"just under the interval", kInterval - 1},
                          {"exactly the interval", kInterval}};
    for (const Case& c : cases) {
        const std::vector<int64_t> taken = Drive(c.askEvery, 100 * kInterval);
        ASSERT_FALSE(taken.empty()) << c.name;
        EXPECT_EQ(taken.front(), 0) << c.name << ": the first sample is due at once";
        for (size_t i = 0; i < taken.size(); ++i) {
            EXPECT_GE(taken[i], int64_t(i) * kInterval) << c.name << ": sample " << i << " early";
        }
        // Fast askers take every due time; a slow one loses none of the average rate.
        EXPECT_GE(taken.size(), 100u) << c.name;
        EXPECT_LE(taken.size(), 101u) << c.name;
    }
}

TEST(LivePace, LateSamplesKeepTheGridSoTheRateHolds) {
    qz::LivePace pace(kInterval);
    pace.Took(0);
    // Taken 0.9 intervals late: the next one is still due on the grid, not 0.9 later.
    pace.Took(kInterval + kInterval * 9 / 10);
    EXPECT_EQ(pace.TicksUntilDue(kInterval + kInterval * 9 / 10), kInterval - kInterval * 9 / 10);
    EXPECT_EQ(pace.Reanchors(), 0u);
}

TEST(LivePace, AStallReanchorsInsteadOfBursting) {
    // Nobody asks from 10 to 40 intervals; then a fast consumer again.
    const std::vector<int64_t> taken =
        Drive(10000, 60 * kInterval, 10 * kInterval + 1, 40 * kInterval);
    size_t resume = 0;
    while (resume < taken.size() && taken[resume] < 40 * kInterval) ++resume;
    ASSERT_LT(resume + 3, taken.size());
    EXPECT_LT(taken[resume] - 40 * kInterval, 10000) << "one sample at the first ask again";
    for (size_t i = resume + 1; i < taken.size(); ++i) {
        EXPECT_GE(taken[i] - taken[i - 1], kInterval - 10000) << "burst at sample " << i;
    }
}

TEST(LivePace, RestartMakesTheNextSampleDueAtOnce) {
    qz::LivePace pace(kInterval);
    pace.Took(0);
    EXPECT_EQ(pace.TicksUntilDue(1), kInterval - 1);
    pace.Restart();
    EXPECT_EQ(pace.TicksUntilDue(1), 0);
}

TEST(LivePace, ExtremeClockValuesSaturate) {
    qz::LivePace pace(INT64_MAX);
    pace.Took(INT64_MAX - 5);
    EXPECT_GT(pace.TicksUntilDue(INT64_MAX - 5), 0);
    qz::LivePace tiny(0);  // counts as 1 tick
    EXPECT_EQ(tiny.Interval(), 1);
    tiny.Took(INT64_MIN);
    EXPECT_EQ(tiny.TicksUntilDue(INT64_MAX), 0);
}

}  // namespace
}  // namespace qz_test
