// The pace of a live stream that a consumer pulls at any rate: at most one sample per due time,
// never before it, and after a stall no catch-up burst. Platform-free; the caller passes a
// monotonic clock in 100-nanosecond ticks.
//
// Due times lie on a grid of the interval from the run's anchor, so a sample taken a little late
// (a loaded machine, a slow request) does not push the later ones back and the average rate stays
// the frame rate. A sample taken a whole interval or more after its due time means nobody asked
// for a while (a stalled consumer): the grid is re-anchored at that sample, so the consumer gets
// one sample at once and the next one an interval later, not the missed ones in a burst.
#pragma once

#include <cstdint>

namespace qz {

class LivePace {
  public:
    // interval: ticks between samples; values below 1 count as 1.
    explicit LivePace(int64_t interval) noexcept;

    // The next sample of the run is due at once (a start).
    void Restart() noexcept { m_anchored = false; }

    // Ticks from `now` until the next sample is due; 0 when it is due. Saturates instead of
    // wrapping.
    int64_t TicksUntilDue(int64_t now) const noexcept;

    // Records a sample taken at `now` (which must be at or after its due time) and moves the due
    // time on: one interval on the grid, or, when `now` lies an interval or more past the due
    // time, one interval after `now` (re-anchored).
    void Took(int64_t now) noexcept;

    int64_t Interval() const noexcept { return m_interval; }
    // How many times a stall re-anchored the grid since construction.
    uint64_t Reanchors() const noexcept { return m_reanchors; }

  private:
    int64_t m_interval;
    int64_t m_due = 0;
    bool m_anchored = false;
    uint64_t m_reanchors = 0;
};

}  // namespace qz
