// Where the virtual camera's pictures come from: the Media Foundation source reads its frames
// through this seam, so that the source does not know whether they come from the relay's mirror
// or from a test's fake. Platform-free.
#pragma once

#include <cstdint>

#include "channel/frame_layout.h"

namespace qz {

// A frame as the feed hands it out: the writer's header (untrusted: pixelBytes may be fewer
// than width x height x 3 says), the packed RGB24 rows in the channel's order, and the number
// of pixel bytes behind `pixels`.
struct FeedFrame {
    FrameHeader header{};
    const uint8_t* pixels = nullptr;
    uint32_t pixelBytes = 0;
};

// Threads: a stream's worker calls Read, one call at a time; SetWatching comes from the
// source's state changes (any thread, serialised by the source).
class IFrameFeed {
  public:
    virtual ~IFrameFeed() = default;

    // Whether a stream is running and at which frame interval (100 ns units), so that whoever
    // fills the feed can be idle while nobody watches and follow the stream's pace when one does.
    virtual void SetWatching(bool watching, int64_t avgTimePerFrame) noexcept = 0;

    // The newest frame; `frame` stays valid until the next Read or the feed's destruction.
    // Never waits for another process. false: nothing to show now (no frame yet, nobody filling
    // the feed, the feed could not be opened): the sample is black.
    virtual bool Read(FeedFrame* frame) noexcept = 0;
};

}  // namespace qz
