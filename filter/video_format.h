// The pin's picture formats as plain numbers: the image-size rule, the capability table and the
// values of the capability record. Platform-free; the pin translates them into DirectShow
// structures at the seam.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qz {

// The current output format at creation: 15 frames per second at 1980 x 1080. The width is
// 1980, not 1920, on purpose: clients have long been offered this size and save it.
inline constexpr int64_t kDefaultAvgTimePerFrame = 666666;
inline constexpr int32_t kDefaultWidth = 1980;
inline constexpr int32_t kDefaultHeight = 1080;

inline constexpr int32_t kBitsPerPixel = 24;
inline constexpr uint32_t kBytesPerPixel = 3;

// Bytes in one row: 3 x width rounded up to a multiple of 4, in unsigned 32-bit arithmetic, so
// absurd widths wrap exactly as every DirectShow client computes them.
uint32_t ImageStride(int32_t width);

// Stride x |height|, modulo 2^32. A negative (top-down) height gives the same size.
uint32_t ImageSize(int32_t width, int32_t height);

// True when the exact, unwrapped image size of a format is below 2^32, so ImageSize() is the
// real byte count. Formats without pixels (width or height 0, negative width) fit.
bool ImageSizeFits(int32_t width, int32_t height);

struct FrameSize {
    int32_t width;
    int32_t height;
};

// The fields of a VIDEOINFOHEADER that the pin reads, taken from a raw format block at the
// platform's offsets (the Windows build asserts them against the real structure). Clients hand
// in blocks of any length, so every rule below reads a block only through ReadVideoInfo.
inline constexpr uint32_t kVideoInfoHeaderBytes = 88;
namespace vih {
inline constexpr size_t kAvgTimePerFrame = 40;
inline constexpr size_t kWidth = 52;
inline constexpr size_t kHeight = 56;
inline constexpr size_t kBitCount = 62;
inline constexpr size_t kCompression = 64;
inline constexpr size_t kSizeImage = 68;
}  // namespace vih
inline constexpr uint32_t kCompressionRgb = 0;  // BI_RGB

struct VideoInfo {
    int64_t avgTimePerFrame;
    int32_t width;
    int32_t height;
    uint16_t bitCount;
    uint32_t compression;
    uint32_t sizeImage;
};

// False when there is no block or it is shorter than a VIDEOINFOHEADER.
bool ReadVideoInfo(const uint8_t* block, size_t blockBytes, VideoInfo* out);

// A media type as SetFormat sees it: the GUID comparisons made by the caller, the block raw.
struct ProposedFormat {
    bool videoInfo;  // formattype is FORMAT_VideoInfo
    bool video;      // majortype is MEDIATYPE_Video
    bool rgb24;      // subtype is MEDIASUBTYPE_RGB24
    const uint8_t* block;
    size_t blockBytes;  // cbFormat
};

struct OutputFormat {
    int64_t avgTimePerFrame;
    int32_t width;
    int32_t height;
};

enum class FormatAnswer {
    kAccepted,
    kNoBlock,  // no format block at all
    kInvalid,  // a type the pin cannot deliver
};

// The shortest frame interval the pin takes: 1 ms. Shorter ones (and none at all) would ask for
// samples faster than any client can use them.
inline constexpr int64_t kMinAvgTimePerFrame = 10000;

// A picture the pin can produce: positive width and height (it writes bottom-up pictures only,
// so a negative, top-down height is none) and an image below 2^32 bytes.
bool DeliverableSize(int32_t width, int32_t height);

// What SetFormat makes of a proposed type: only uncompressed 24-bit RGB in a VIDEOINFOHEADER, of
// a size the pin can produce, becomes the current format; answering yes to anything else would
// leave a client waiting for pictures that never come. The interval: a negative one or one
// below kMinAvgTimePerFrame is refused; 0, which clients that fill a VIDEOINFOHEADER by hand
// use for "unspecified", keeps `currentAvgTimePerFrame`.
FormatAnswer AcceptFormat(const ProposedFormat& proposed, int64_t currentAvgTimePerFrame,
                          OutputFormat* accepted);

// The rule a connection adds to the exact comparison with the offered type: a size the pin can
// produce (DeliverableSize), so that a client picks another type instead of connecting to a
// stream that fails at its first sample; a real size below 2^32, or every byte count derived
// from it wraps.
bool ConnectionFits(const uint8_t* block, size_t blockBytes);

// The allocator properties as plain numbers (ALLOCATOR_PROPERTIES' four LONGs).
struct BufferProperties {
    int32_t buffers;
    int32_t bytes;
    int32_t align;
    int32_t prefix;
};

// At least this many samples circulate: the one the pin fills, the copy that a tee takes from the
// same allocator while the pin still holds its sample (Wine's Smart Tee does; with one buffer it
// waits for ever, and so does the graph's Stop), and one that a renderer may keep.
inline constexpr int32_t kMinBuffers = 3;

// Turns the downstream's request into what the pin asks the allocator for: at least kMinBuffers
// buffers of at least the image size; alignment and prefix as requested. False (nothing
// changed) for an image that a signed buffer size cannot hold.
bool DecideBuffers(uint32_t imageSize, BufferProperties* request);

// Whether the allocator granted buffers large enough for what was asked.
bool BuffersGranted(const BufferProperties& asked, const BufferProperties& granted);

// The row stride a sample of this output format is written with, or nothing when the sample
// cannot take the picture: not 3 bytes a pixel, or a buffer smaller than the image.
struct OutputLayoutResult {
    bool ok;
    uint32_t stride;  // imageSize / height for a positive height, else 0
};
OutputLayoutResult OutputLayout(int32_t height, uint16_t bitCount, uint32_t imageSize,
                                int32_t bufferSize);

inline constexpr int kCapabilityCount = 5;
inline constexpr int kCapabilityRecordBytes = 128;

// The capability of an index; every index outside 0..4 (negative ones too) gives 640 x 480.
FrameSize CapabilityAt(int index);

// Values of the capability record that are the same for every entry; only the maximum output
// size is the entry's own.
namespace caps {
inline constexpr FrameSize kInputSize = {kDefaultWidth, kDefaultHeight};
inline constexpr FrameSize kMinCroppingSize = {160, 120};
inline constexpr FrameSize kMaxCroppingSize = {160, 120};
inline constexpr int32_t kCropGranularityX = 160;
inline constexpr int32_t kCropGranularityY = 120;
inline constexpr int32_t kCropAlignX = 1;
inline constexpr int32_t kCropAlignY = 1;
inline constexpr FrameSize kMinOutputSize = {160, 120};
inline constexpr int32_t kOutputGranularityX = 1;
inline constexpr int32_t kOutputGranularityY = 1;
inline constexpr int64_t kMinFrameInterval = kDefaultAvgTimePerFrame;  // 15 frames per second
inline constexpr int64_t kMaxFrameInterval = 10000000;                 // 1 frame per second
inline constexpr int32_t kMinBitsPerSecond = 160 * 120 * 24 * 1;
inline constexpr int32_t kMaxBitsPerSecond = kDefaultWidth * kDefaultHeight * 24 * 15;
}  // namespace caps

}  // namespace qz
