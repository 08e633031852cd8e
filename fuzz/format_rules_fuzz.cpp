// A client's SetFormat block, then the connection the pin would offer for what was accepted, the
// buffer sizing against a fuzzed downstream request and allocator grant, and one picture into a
// buffer of the granted size. The proposed block is a heap block of exactly cbFormat bytes, and
// the sample buffer one of exactly the granted size, so AddressSanitizer sees any overread of
// the block and any write past the buffer.
//
// Layout: u8 flags, i32 requested buffers, i32 requested bytes, i32 align, i32 prefix, i32
// granted buffers, i32 granted bytes, then the format block (cbFormat is its length).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "filter/video_format.h"
#include "fuzz/fuzz_input.h"
#include "picture/letterbox.h"

namespace {

enum Flags : uint8_t {
    kVideoInfo = 1 << 0,
    kVideo = 1 << 1,
    kRgb24 = 1 << 2,
    kNoBlock = 1 << 3,
};

constexpr int32_t kLargestBuffer = 8 << 20;

// The offered type's block as the pin builds it from its current format: a zeroed VIDEOINFO.
void OfferedBlock(const qz::OutputFormat& f, uint8_t (&block)[1128]) {
    std::memset(block, 0, sizeof block);
    const uint32_t size = qz::ImageSize(f.width, f.height);
    const uint16_t bits = qz::kBitsPerPixel;
    std::memcpy(block + qz::vih::kAvgTimePerFrame, &f.avgTimePerFrame, 8);
    std::memcpy(block + qz::vih::kWidth, &f.width, 4);
    std::memcpy(block + qz::vih::kHeight, &f.height, 4);
    std::memcpy(block + qz::vih::kBitCount, &bits, 2);
    std::memcpy(block + qz::vih::kSizeImage, &size, 4);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static qz::PictureMapper mapper;
    qz_fuzz::Input in(data, size);
    const uint8_t flags = in.Take<uint8_t>();
    qz::BufferProperties request{in.Take<int32_t>(), in.Take<int32_t>(), in.Take<int32_t>(),
                                 in.Take<int32_t>()};
    const int32_t grantedBuffers = in.Take<int32_t>();
    const int32_t grantedBytes = in.Take<int32_t>();

    std::unique_ptr<uint8_t[]> block(new uint8_t[in.RestSize() == 0 ? 1 : in.RestSize()]);
    if (in.RestSize() != 0) std::memcpy(block.get(), in.Rest(), in.RestSize());
    const qz::ProposedFormat proposed{(flags & kVideoInfo) != 0, (flags & kVideo) != 0,
                                      (flags & kRgb24) != 0,
                                      (flags & kNoBlock) ? nullptr : block.get(), in.RestSize()};
    qz::OutputFormat format{};
    if (qz::AcceptFormat(proposed, qz::kDefaultAvgTimePerFrame, &format) !=
        qz::FormatAnswer::kAccepted) {
        return 0;
    }
    // What was accepted can be produced and paced: the connection below must fit.
    qz_fuzz::Check(format.width > 0 && format.height > 0);
    qz_fuzz::Check(format.avgTimePerFrame >= qz::kMinAvgTimePerFrame);

    uint8_t offered[1128];
    OfferedBlock(format, offered);
    if (!qz::ConnectionFits(offered, sizeof offered)) {
        qz_fuzz::Check(!qz::ImageSizeFits(format.width, format.height));
        return 0;
    }
    // A connection that fits has no wrapped image size: it is the real byte count.
    const uint32_t imageSize = qz::ImageSize(format.width, format.height);
    if (format.width > 0) {
        const uint64_t stride = (uint64_t{24} * uint32_t(format.width) + 31) / 32 * 4;
        const uint64_t rows = format.height < 0 ? 0 - int64_t(format.height) : format.height;
        qz_fuzz::Check(stride * rows == imageSize);
    }

    qz::BufferProperties asked = request;
    if (!qz::DecideBuffers(imageSize, &asked)) {
        qz_fuzz::Check(imageSize > uint32_t{INT32_MAX});
        return 0;
    }
    qz_fuzz::Check(asked.buffers >= qz::kMinBuffers && asked.buffers >= request.buffers);
    qz_fuzz::Check(asked.bytes >= 0 && uint32_t(asked.bytes) >= imageSize);
    qz_fuzz::Check(asked.align == request.align && asked.prefix == request.prefix);
    const qz::BufferProperties granted{grantedBuffers, grantedBytes, asked.align, asked.prefix};
    if (!qz::BuffersGranted(asked, granted)) return 0;
    // Whatever the allocator did, a granted buffer holds the picture.
    qz_fuzz::Check(granted.bytes >= 0 && uint32_t(granted.bytes) >= imageSize);

    const qz::OutputLayoutResult layout =
        qz::OutputLayout(format.height, qz::kBitsPerPixel, imageSize, granted.bytes);
    qz_fuzz::Check(layout.ok);
    if (granted.bytes > kLargestBuffer || format.height == 0) return 0;

    // A 2 x 2 frame into the connection, as the first samples after a writer starts would be.
    static const uint8_t pixels[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    qz::Letterbox box{};
    if (qz::ComputeLetterbox(format.width, format.height, 2, 2, &box.scale, &box.xOffset,
                             &box.yOffset) != qz::Status::kOk) {
        return 0;
    }
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[granted.bytes == 0 ? 1 : size_t(granted.bytes)]);
    const qz::OutputPicture out{granted.bytes == 0 ? nullptr : buffer.get(), imageSize,
                                format.width, format.height, layout.stride};
    (void)mapper.Render(box, qz::SourcePicture{pixels, sizeof pixels, 2, 2}, out);
    return 0;
}
