// One sample's way from the shared section to the output buffer, with everything a writer and a
// client decide fuzzed: the section's size and contents (its length field above all), whether
// the event was set, a writer changing the length between two reads, a failed allocation of the
// private copy, a writer keeping the mutex, a reset owed by the opening, and the output format
// (size, bit count, image size, the sample's buffer size, frame interval and clock). The section
// and the sample buffer are heap blocks of exactly the fuzzed sizes, so AddressSanitizer reports
// any byte read or written beyond them. The same frame and geometry then go to NV12 and YUY2
// planes (the Media Foundation camera's pictures), each production compared with its reference.
//
// Layout: u32 section size, u8 flags, u32 second length, i32 width, i32 height, u16 bit count,
// u32 image size, i32 buffer size, i64 interval, i64 last stamp, i64 elapsed ms, i64 frame
// number, then the section's first bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "channel/frame_copy.h"
#include "filter/video_format.h"
#include "fuzz/fuzz_input.h"
#include "picture/frame_clock.h"
#include "picture/letterbox.h"
#include "picture/sample_sequence.h"
#include "picture/yuv_picture.h"

namespace {

enum Flags : uint8_t {
    kSignalFirst = 1 << 0,
    kSignalSecond = 1 << 1,
    kFailSecondAllocation = 1 << 2,
    kPortableMapper = 1 << 3,
    kWriterChangesLength = 1 << 4,
    kPatternPixels = 1 << 5,   // the section beyond the given bytes holds a pattern, not zeros
    kLockBusy = 1 << 6,        // the writer keeps the mutex through the second read
    kOwedInitialise = 1 << 7,  // the opening could not take the mutex: the first read resets
};

// Sections beyond the real one are pointless; random sizes are folded into a quick range.
constexpr uint32_t kLargestSection = qz::kSectionBytes + 16;
constexpr int32_t kLargestBuffer = 8 << 20;
// The reference mapping costs a division per pixel: compared only on pictures up to this size.
constexpr uint32_t kLargestCompared = 1 << 20;

// Stands in for the cross-process mutex: the picture must never be produced while it is held.
// A busy one is not taken, as when the writer keeps it past the read's time limit.
bool g_locked = false;
struct FakeLock {
    explicit FakeLock(bool busy) : m_held(!busy) {
        qz_fuzz::Check(!g_locked);
        g_locked = m_held;
    }
    ~FakeLock() {
        if (m_held) g_locked = false;
    }
    FakeLock(const FakeLock&) = delete;
    FakeLock& operator=(const FakeLock&) = delete;
    bool Held() const { return m_held; }

  private:
    bool m_held;
};

uint8_t* FailingAllocator(size_t) noexcept {
    return nullptr;
}

void ExerciseClock(int64_t interval, int64_t lastStamp, int64_t stamp, int64_t elapsedMs,
                   int64_t frameNumber) {
    const int64_t ms = qz::IntervalMs(interval);
    (void)qz::NeedsRepeatWait(lastStamp, stamp, ms);
    qz_fuzz::Check(qz::RepeatWaitMs(ms) <= qz::kMaxWaitMs);
    qz_fuzz::Check(qz::MutexWaitMs(ms) <= qz::kMaxMutexWaitMs);
    const qz::SampleTimes t = qz::ComputeSampleTimes(elapsedMs, frameNumber, interval);
    (void)t;
    (void)qz::AdvanceElapsedMs(elapsedMs, ms);
}

// A heap block of exactly `size` bytes (at least one), so AddressSanitizer reports any byte
// written beyond it.
std::unique_ptr<uint8_t[]> Plane(size_t size) {
    return std::unique_ptr<uint8_t[]>(new uint8_t[size == 0 ? 1 : size]);
}

// The same frame and geometry through the YUV mappers: planes of exactly the rows' sizes, with
// a row padding taken from the image size's low bits; the fast production must give the
// reference's bytes.
void CompareYuv(const qz::Letterbox& box, const qz::SourcePicture& src, int32_t width,
                int32_t height, uint32_t imageSize, bool portable) {
    static qz::YuvMapper widest(qz::YuvVectors::kWidest);
    static qz::YuvMapper ssse3(qz::YuvVectors::kSsse3);
    static qz::YuvMapper none(qz::YuvVectors::kNone);
    qz::YuvMapper& mapper = portable ? none : (imageSize & 4) ? ssse3 : widest;
    const uint32_t pad = imageSize & 3;
    const uint32_t even = (uint32_t(width) + 1) & ~1u;
    const size_t chromaRows = (size_t(height) + 1) / 2;

    const uint32_t yStride = uint32_t(width) + pad;
    const uint32_t uvStride = even + pad;
    const size_t ySize = size_t(yStride) * size_t(height);
    const size_t uvSize = size_t(uvStride) * chromaRows;
    auto y = Plane(ySize), uv = Plane(uvSize), refY = Plane(ySize), refUv = Plane(uvSize);
    const qz::Nv12Picture nv12{y.get(), yStride, uv.get(), uvStride, width, height};
    const qz::Nv12Picture refNv12{refY.get(), yStride, refUv.get(), uvStride, width, height};
    qz_fuzz::Check(mapper.RenderNv12(box, src, nv12) == qz::Status::kOk);
    qz_fuzz::Check(qz::MapNv12Literal(box, src, refNv12) == qz::Status::kOk);
    qz_fuzz::Check(std::memcmp(y.get(), refY.get(), ySize) == 0);
    qz_fuzz::Check(std::memcmp(uv.get(), refUv.get(), uvSize) == 0);

    const uint32_t stride = 2 * even + pad;
    const size_t size = size_t(stride) * size_t(height);
    auto yuy2 = Plane(size), refYuy2 = Plane(size);
    qz_fuzz::Check(mapper.RenderYuy2(box, src, {yuy2.get(), stride, width, height}) ==
                   qz::Status::kOk);
    qz_fuzz::Check(qz::MapYuy2Literal(box, src, {refYuy2.get(), stride, width, height}) ==
                   qz::Status::kOk);
    qz_fuzz::Check(std::memcmp(yuy2.get(), refYuy2.get(), size) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // One mapper of each kind for the whole run, as the pin keeps one for its life: its tables
    // are reallocated whenever the output width changes.
    static qz::PictureMapper fastMapper(true);
    static qz::PictureMapper portableMapper(false);

    qz_fuzz::Input in(data, size);
    uint32_t sectionSize = in.Take<uint32_t>();
    if (sectionSize > kLargestSection) sectionSize %= 65536;
    const uint8_t flags = in.Take<uint8_t>();
    const uint32_t secondLength = in.Take<uint32_t>();
    const int32_t width = in.Take<int32_t>();
    const int32_t height = in.Take<int32_t>();
    const uint16_t bitCount = in.Take<uint16_t>();
    const uint32_t imageSize = in.Take<uint32_t>();
    int32_t bufferSize = in.Take<int32_t>();
    if (bufferSize > kLargestBuffer) bufferSize %= kLargestBuffer;
    const int64_t interval = in.Take<int64_t>();
    const int64_t lastStamp = in.Take<int64_t>();
    const int64_t elapsedMs = in.Take<int64_t>();
    const int64_t frameNumber = in.Take<int64_t>();

    std::unique_ptr<uint8_t[]> section(new uint8_t[sectionSize == 0 ? 1 : sectionSize]);
    const size_t given = in.RestSize() < sectionSize ? in.RestSize() : sectionSize;
    if (given != 0) std::memcpy(section.get(), in.Rest(), given);
    if (flags & kPatternPixels) {
        static const std::unique_ptr<uint8_t[]> pattern = [] {
            std::unique_ptr<uint8_t[]> p(new uint8_t[kLargestSection]);
            for (size_t i = 0; i < kLargestSection; ++i) p[i] = uint8_t(i * 131u + 7u);
            return p;
        }();
        std::memcpy(section.get() + given, pattern.get() + given, sectionSize - given);
    } else {
        std::memset(section.get() + given, 0, sectionSize - given);
    }
    // A zero-sized section is passed with no bytes behind it.
    uint8_t* view = sectionSize == 0 ? nullptr : section.get();

    std::unique_ptr<uint8_t[]> copy;
    uint32_t copyLength = 0;
    qz::PendingWork pending;
    // The opening only owes the reset of a section that holds at least the initial frame.
    pending.initialise = (flags & kOwedInitialise) != 0 &&
                         sectionSize >= qz::kSectionHeaderBytes + qz::kInitialLength;
    qz::FrameView frame{};
    qz::ReadNewest([&] { return (flags & kSignalFirst) != 0; }, [] { return FakeLock(false); },
                   view, sectionSize, copy, copyLength, pending, frame);
    qz_fuzz::Check(!g_locked);
    if ((flags & kWriterChangesLength) && sectionSize >= 8) {
        std::memcpy(section.get() + 4, &secondLength, sizeof secondLength);
    }
    const qz::ReadNewestResult second = qz::ReadNewest(
        [&] { return (flags & kSignalSecond) != 0; },
        [&] { return FakeLock((flags & kLockBusy) != 0); }, view, sectionSize, copy, copyLength,
        pending, frame, (flags & kFailSecondAllocation) ? FailingAllocator : qz::AllocateCopy);
    qz_fuzz::Check(!g_locked);
    // A read that could not refresh owes it to the next one.
    if (second == qz::ReadNewestResult::kBusy || second == qz::ReadNewestResult::kOutOfMemory) {
        qz_fuzz::Check(pending.refresh);
    }
    // The view never offers more bytes than the copy (or the built-in first frame) holds.
    qz_fuzz::Check(copy ? frame.pixelBytes + qz::kFrameHeaderBytes == copyLength
                        : frame.pixelBytes == qz::kInitialLength - qz::kFrameHeaderBytes);

    ExerciseClock(interval, lastStamp, frame.header.stamp, elapsedMs, frameNumber);

    // The pin's order: what the sample shows (a frame it cannot show is black, only the output
    // can fail the sample), then the checks of the buffer before any write.
    qz::FrameTake take;
    take.header = frame.header;
    take.outcome = qz::TakeOutcome::kFrame;
    take.pixels = frame.pixels;
    take.pixelBytes = frame.pixelBytes;
    const qz::PictureDecision picture = qz::DecidePicture(width, height, take);
    if (picture.kind == qz::PictureKind::kBrokenOutput) return 0;
    const qz::Letterbox box = picture.box;
    const qz::OutputLayoutResult layout = qz::OutputLayout(height, bitCount, imageSize, bufferSize);
    if (!layout.ok) return 0;
    qz_fuzz::Check(bufferSize >= 0 && uint32_t(bufferSize) >= imageSize);

    // Exactly the buffer's size; the bytes past the image carry a canary that must survive.
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[bufferSize == 0 ? 1 : size_t(bufferSize)]);
    std::memset(buffer.get(), 0xCD, size_t(bufferSize));
    const qz::OutputPicture out{bufferSize == 0 ? nullptr : buffer.get(), imageSize, width, height,
                                layout.stride};
    const qz::SourcePicture src = picture.kind == qz::PictureKind::kPicture
                                      ? qz::SourcePicture{frame.pixels, frame.pixelBytes,
                                                          frame.header.width, frame.header.height}
                                      : qz::SourcePicture{nullptr, 0, 0, 0};
    qz::PictureMapper& mapper = (flags & kPortableMapper) ? portableMapper : fastMapper;
    const qz::Status rendered = mapper.Render(box, src, out);
    for (size_t i = imageSize; i < size_t(bufferSize); i += 61) qz_fuzz::Check(buffer[i] == 0xCD);
    if (size_t(bufferSize) > imageSize) qz_fuzz::Check(buffer[imageSize] == 0xCD);
    // The reference visits every row even when no pixel is shown; compare only real pictures.
    if (rendered != qz::Status::kOk || width <= 0 || height <= 0 ||
        uint64_t(width) * uint64_t(height) * 3 > kLargestCompared) {
        return 0;
    }

    // The fast mapper must give the bytes of the mapping as defined.
    std::unique_ptr<uint8_t[]> reference(new uint8_t[imageSize == 0 ? 1 : imageSize]);
    const qz::OutputPicture refOut{imageSize == 0 ? nullptr : reference.get(), imageSize, width,
                                   height, layout.stride};
    qz_fuzz::Check(qz::MapPictureLiteral(box, src, refOut) == qz::Status::kOk);
    qz_fuzz::Check(imageSize == 0 || std::memcmp(buffer.get(), reference.get(), imageSize) == 0);

    CompareYuv(box, src, width, height, imageSize, (flags & kPortableMapper) != 0);
    return 0;
}
