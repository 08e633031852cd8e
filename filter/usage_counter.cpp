#include "filter/usage_counter.h"

namespace qz {

uint32_t ChangedCount(uint32_t stored, CounterChange change) {
    if (change == CounterChange::Raise) return stored + 1u;
    return stored == 0 ? 0 : stored - 1u;
}

void UpdateUsageCounter(CounterStore& store, CounterChange change) {
    if (!store.Open()) return;
    const bool locked = store.Lock();
    // The value is written back even when it did not change (a missing value then appears as 0),
    // so a reader always finds a DWORD once any camera has run for this user.
    store.Write(ChangedCount(store.Read(), change));
    if (locked) store.Unlock();
    store.Close();
}

}  // namespace qz
