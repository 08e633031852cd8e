#include "filter/video_format.h"

#include <climits>
#include <cstring>

namespace qz {

namespace {

constexpr FrameSize kCapabilities[kCapabilityCount] = {
    {640, 480}, {800, 600}, {1024, 768}, {1280, 720}, {kDefaultWidth, kDefaultHeight},
};

uint32_t AbsHeight(int32_t height) {
    // Negating in unsigned arithmetic keeps INT32_MIN defined (2^31).
    return height < 0 ? 0u - static_cast<uint32_t>(height) : static_cast<uint32_t>(height);
}

}  // namespace

uint32_t ImageStride(int32_t width) {
    const uint32_t bits = static_cast<uint32_t>(kBitsPerPixel) * static_cast<uint32_t>(width);
    return (bits + 31u) / 32u * 4u;
}

uint32_t ImageSize(int32_t width, int32_t height) {
    return ImageStride(width) * AbsHeight(height);
}

bool ImageSizeFits(int32_t width, int32_t height) {
    if (width <= 0 || height == 0) {
        return true;
    }
    // The row rule's own 32-bit intermediate must not wrap either, or ImageStride() answers a
    // short stride for a real one that is long (widths above 178956969).
    const uint64_t bits = uint64_t{24} * static_cast<uint64_t>(width) + 31;
    if (bits > UINT32_MAX) {
        return false;
    }
    const uint64_t stride = bits / 32 * 4;
    return stride * AbsHeight(height) <= UINT32_MAX;
}

bool ReadVideoInfo(const uint8_t* block, size_t blockBytes, VideoInfo* out) {
    if (block == nullptr || blockBytes < kVideoInfoHeaderBytes) {
        return false;
    }
    // Copied field by field: a client's block need not be aligned.
    std::memcpy(&out->avgTimePerFrame, block + vih::kAvgTimePerFrame, sizeof out->avgTimePerFrame);
    std::memcpy(&out->width, block + vih::kWidth, sizeof out->width);
    std::memcpy(&out->height, block + vih::kHeight, sizeof out->height);
    std::memcpy(&out->bitCount, block + vih::kBitCount, sizeof out->bitCount);
    std::memcpy(&out->compression, block + vih::kCompression, sizeof out->compression);
    std::memcpy(&out->sizeImage, block + vih::kSizeImage, sizeof out->sizeImage);
    return true;
}

bool DeliverableSize(int32_t width, int32_t height) {
    return width > 0 && height > 0 && ImageSizeFits(width, height);
}

FormatAnswer AcceptFormat(const ProposedFormat& proposed, int64_t currentAvgTimePerFrame,
                          OutputFormat* accepted) {
    if (proposed.block == nullptr) {
        return FormatAnswer::kNoBlock;
    }
    VideoInfo info{};
    if (!proposed.videoInfo || !ReadVideoInfo(proposed.block, proposed.blockBytes, &info)) {
        return FormatAnswer::kInvalid;
    }
    if (!proposed.video || !proposed.rgb24 || info.bitCount != kBitsPerPixel ||
        info.compression != kCompressionRgb) {
        return FormatAnswer::kInvalid;
    }
    if (!DeliverableSize(info.width, info.height)) {
        return FormatAnswer::kInvalid;
    }
    const int64_t interval =
        info.avgTimePerFrame == 0 ? currentAvgTimePerFrame : info.avgTimePerFrame;
    if (interval < kMinAvgTimePerFrame) {
        return FormatAnswer::kInvalid;
    }
    *accepted = OutputFormat{interval, info.width, info.height};
    return FormatAnswer::kAccepted;
}

bool ConnectionFits(const uint8_t* block, size_t blockBytes) {
    VideoInfo info{};
    return ReadVideoInfo(block, blockBytes, &info) && DeliverableSize(info.width, info.height);
}

bool DecideBuffers(uint32_t imageSize, BufferProperties* request) {
    // The buffer size is signed: a larger image cannot even be asked for, and a negative request
    // would pass the granted check.
    if (imageSize > uint32_t{INT32_MAX}) {
        return false;
    }
    if (request->buffers < kMinBuffers) {
        request->buffers = kMinBuffers;
    }
    // A larger request is kept; a negative one is a broken downstream's and would let a buffer
    // smaller than the picture pass the granted check.
    if (request->bytes < 0 || imageSize > static_cast<uint32_t>(request->bytes)) {
        request->bytes = static_cast<int32_t>(imageSize);
    }
    return true;
}

bool BuffersGranted(const BufferProperties& asked, const BufferProperties& granted) {
    return granted.bytes >= asked.bytes;
}

OutputLayoutResult OutputLayout(int32_t height, uint16_t bitCount, uint32_t imageSize,
                                int32_t bufferSize) {
    if (bitCount / 8 != kBytesPerPixel || bufferSize < 0 ||
        static_cast<uint32_t>(bufferSize) < imageSize) {
        return {false, 0};
    }
    return {true, height > 0 ? imageSize / static_cast<uint32_t>(height) : 0u};
}

FrameSize CapabilityAt(int index) {
    const unsigned i = static_cast<unsigned>(index);
    return i < static_cast<unsigned>(kCapabilityCount) ? kCapabilities[i] : kCapabilities[0];
}

}  // namespace qz
