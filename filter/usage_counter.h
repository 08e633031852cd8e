// The usage counter "CameraStartup": how many cameras the current user has alive, over all of
// that user's processes, kept for programs outside the camera to read. The camera only maintains
// it and never decides anything from it.
//
// This is the plain logic: the order of the steps and the arithmetic. Where the value lives (the
// registry key, opened and never created) and how updates from other instances and processes are
// excluded (a named mutex) are behind CounterStore, so the logic is tested without the platform.
// Threads: any; each call works on its own store.
#pragma once

#include <cstdint>

namespace qz {

enum class CounterChange { Raise, Lower };

// Raise wraps like unsigned 32-bit arithmetic (4294967295 -> 0); Lower stops at 0.
uint32_t ChangedCount(uint32_t stored, CounterChange change);

class CounterStore {
  public:
    // Opens the existing place of the counter; false when there is none (no counter is kept).
    virtual bool Open() = 0;
    // Excludes every other updater for one read-change-write; false when that could not be had
    // in bounded time, and the update then goes ahead unguarded rather than hang the caller.
    virtual bool Lock() = 0;
    virtual void Unlock() = 0;
    // The stored value; 0 when it is missing or not a 4-byte value.
    virtual uint32_t Read() = 0;
    // Other readers see the value as soon as it is written; nothing is forced to disk.
    virtual void Write(uint32_t value) = 0;
    virtual void Close() = 0;

  protected:
    ~CounterStore() = default;
};

// Open; then, under the lock when it is had: read, change, write; then close. Nothing is
// reported: a counter that cannot be kept must not stop a camera from working.
void UpdateUsageCounter(CounterStore& store, CounterChange change);

}  // namespace qz
