#include "picture/frame_clock.h"

namespace qz {

namespace {

int64_t WrapAdd(int64_t a, int64_t b) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

int64_t WrapMul(int64_t a, int64_t b) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b));
}

}  // namespace

uint32_t MutexWaitMs(int64_t intervalMs) {
    const int64_t quarter = intervalMs / 4;
    if (quarter <= 0) {
        return 0;
    }
    return quarter > kMaxMutexWaitMs ? kMaxMutexWaitMs : static_cast<uint32_t>(quarter);
}

int64_t IntervalMs(int64_t avgTimePerFrame) {
    return avgTimePerFrame / 10000;
}

bool NeedsRepeatWait(int64_t lastStamp, int64_t stamp, int64_t intervalMs) {
    if (lastStamp < 0) {
        return false;
    }
    int64_t difference = 0;
    if (__builtin_sub_overflow(stamp, lastStamp, &difference)) {
        // Only a stamp far below a non-negative one can overflow: it is older than anything.
        return true;
    }
    return difference < intervalMs / 2;
}

uint32_t RepeatWaitMs(int64_t intervalMs) {
    const int64_t half = intervalMs / 2;
    if (half <= 0) {
        return 0;
    }
    return half > int64_t(kMaxWaitMs) ? kMaxWaitMs : static_cast<uint32_t>(half);
}

SampleTimes ComputeSampleTimes(int64_t elapsedMs, int64_t frameNumber, int64_t avgTimePerFrame) {
    SampleTimes t{};
    t.start = WrapMul(elapsedMs, 10000);
    t.end = WrapAdd(t.start, avgTimePerFrame);
    t.mediaStart = frameNumber;
    t.mediaEnd = WrapAdd(frameNumber, 1);
    return t;
}

int64_t AdvanceElapsedMs(int64_t elapsedMs, int64_t intervalMs) {
    return WrapAdd(elapsedMs, intervalMs);
}

void StreamTimeline::Restart() {
    *this = StreamTimeline{};
}

void StreamTimeline::Run(int64_t sourceNow, bool hasGraphTime, int64_t graphStreamTicks) {
    if (m_running) return;
    // The graph's stream time is followed forwards (a run may begin later than a pause ended),
    // never backwards: a sample already stamped stays before every later one.
    if (hasGraphTime && (!m_positioned || graphStreamTicks > m_position)) {
        m_position = graphStreamTicks;
    }
    m_positioned = true;
    m_anchor = sourceNow;
    m_running = true;
    ++m_run;
}

void StreamTimeline::Pause(int64_t sourceNow) {
    if (!m_running) return;
    m_position = Read(sourceNow).streamTicks;
    m_running = false;
}

void StreamTimeline::ChangeSource(int64_t oldSourceNow, int64_t newSourceNow) {
    if (!m_running) return;  // the next run anchors on the new clock
    m_position = Read(oldSourceNow).streamTicks;
    m_anchor = newSourceNow;
}

StreamReading StreamTimeline::Read(int64_t sourceNow) const {
    StreamReading r;
    r.running = m_running;
    r.run = m_run;
    r.streamTicks = m_position;
    if (m_running) {
        // A source that stepped back (a clock replaced between the reads) holds the stream still.
        int64_t advance = 0;
        if (!__builtin_sub_overflow(sourceNow, m_anchor, &advance) && advance > 0) {
            r.streamTicks = WrapAdd(m_position, advance);
        }
    }
    return r;
}

}  // namespace qz
