/*
 * Keeps one due time per run: the first Took after a restart sets it, later ones move it on, and
 * TicksUntilDue only reads it.
 */
#include "picture/live_pace.h"

namespace qz {

namespace {

int64_t SaturatingAdd(int64_t a, int64_t b) {
    int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) return b > 0 ? INT64_MAX : INT64_MIN;
    return sum;
}

}  // namespace

LivePace::LivePace(int64_t interval) noexcept : m_interval(interval < 1 ? 1 : interval) {}

int64_t LivePace::TicksUntilDue(int64_t now) const noexcept {
    if (!m_anchored) return 0;
    int64_t ticks = 0;
    // On overflow the order of the two times alone decides.
    if (__builtin_sub_overflow(m_due, now, &ticks)) return m_due > now ? INT64_MAX : 0;
    return ticks > 0 ? ticks : 0;
}

void LivePace::Took(int64_t now) noexcept {
    if (!m_anchored) {
        m_anchored = true;
        m_due = SaturatingAdd(now, m_interval);
        return;
    }
    int64_t late = 0;
    if (__builtin_sub_overflow(now, m_due, &late)) late = now > m_due ? INT64_MAX : INT64_MIN;
    // With interval 100 and due time 1000, a sample at 1099 makes the next due at 1100; one at
    // 1100 makes it 1200.
    if (late >= m_interval) {
        ++m_reanchors;
        m_due = SaturatingAdd(now, m_interval);
    } else {
        m_due = SaturatingAdd(m_due, m_interval);
    }
}

}  // namespace qz
