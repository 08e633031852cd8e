// The usage counter's logic without the registry: the arithmetic and the order of the steps.
#include "filter/usage_counter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace qz_test {
namespace {

using qz::ChangedCount;
using qz::CounterChange;

struct CountCase {
    uint32_t stored;
    CounterChange change;
    uint32_t expected;
};

TEST(UsageCounter, ChangedCountWrapsUpAndStopsAtZeroDown) {
    const CountCase cases[] = {
        {0, CounterChange::Raise, 1},
        {3, CounterChange::Raise, 4},
        {4294967295u, CounterChange::Raise, 0},
        {1, CounterChange::Lower, 0},
        {5, CounterChange::Lower, 4},
        {0, CounterChange::Lower, 0},
        {4294967295u, CounterChange::Lower, 4294967294u},
    };
    for (const CountCase& c : cases) {
        EXPECT_EQ(ChangedCount(c.stored, c.change), c.expected)
            << c.stored << (c.change == CounterChange::Raise ? " raised" : " lowered");
    }
}

// Records every call so a test can check the order of the steps and what was written.
class FakeStore : public qz::CounterStore {
  public:
    bool opens = true;
    bool locks = true;
    uint32_t value = 0;
    std::string log;

    bool Open() override { return note("open"), opens; }
    bool Lock() override { return note("lock"), locks; }
    void Unlock() override { note("unlock"); }
    uint32_t Read() override { return note("read"), value; }
    void Write(uint32_t v) override {
        value = v;
        note("write" + std::to_string(v));
    }
    void Close() override { note("close"); }

  private:
    void note(const std::string& step) { log += log.empty() ? step : " " + step; }
};

struct StepCase {
    const char* name;
    bool opens;
    bool locks;
    uint32_t stored;
    CounterChange change;
    const char* expectedLog;
};

TEST(UsageCounter, StepsRunInOrderAndTheLockIsReleasedOnlyWhenHeld) {
    const StepCase cases[] = {
        {"raise", true, true, 3, CounterChange::Raise, "open lock read write4 unlock close"},
        {"lower at zero still writes", true, true, 0, CounterChange::Lower,
         "open lock read write0 unlock close"},
        // A lock that times out must not stop the update, and must not be released.
        {"lock not had", true, false, 7, CounterChange::Lower, "open lock read write6 close"},
        // No key: nothing is read, written or locked, and nothing is closed that was not opened.
        {"no key", false, true, 9, CounterChange::Raise, "open"},
    };
    for (const StepCase& c : cases) {
        FakeStore store;
        store.opens = c.opens;
        store.locks = c.locks;
        store.value = c.stored;
        qz::UpdateUsageCounter(store, c.change);
        EXPECT_EQ(store.log, c.expectedLog) << c.name;
    }
}

}  // namespace
}  // namespace qz_test
