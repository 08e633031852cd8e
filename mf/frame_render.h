// What one Media Foundation sample shows, as plain logic: the feed's frame letterboxed into the
// sample's planes under the DirectShow pin's frame rules, or black. Platform-free.
#pragma once

#include <cstdint>

#include "mf/frame_feed.h"
#include "mf/video_formats.h"
#include "picture/yuv_picture.h"

namespace qz {

// A locked sample buffer: the first row and the bytes from one row to the next (positive,
// top-down). NV12's UV plane follows the Y plane's `height` rows at the same pitch.
struct LockedPicture {
    uint8_t* first;
    uint32_t pitch;
    uint32_t bytes;  // bytes that exist from `first`
};

enum class RenderOutcome : uint8_t {
    kPicture,  // the frame, letterboxed
    kBlack,    // no frame, or one the camera cannot show (the pin's rules)
    kFailed,   // the buffer cannot hold the format (nothing written), or no memory for tables
};

// Fills `out` for a sample of `format`. `frame` is null when the feed had nothing to show. A
// frame that breaks the section's validity rule (negative size, fewer pixel bytes than its size
// needs, beyond the capacity) or that cannot be scaled into the output gives black, exactly as
// the pin decides (DecidePicture).
RenderOutcome RenderSample(YuvMapper& mapper, const VideoFormat& format, const FeedFrame* frame,
                           const LockedPicture& out);

}  // namespace qz
