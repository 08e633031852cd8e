// Regression: on the 32-bit build the picture mapper sized its column tables for an output wider
// than 171798691 pixels with a wrapped multiplication and wrote far past the block it got.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>

#include "picture/letterbox.h"

namespace {

TEST(MapperWideOutput, RefusesTablesWhoseSizeWouldWrap) {
    if (sizeof(size_t) != 4) GTEST_SKIP() << "only a 32-bit size_t wraps here";
    // 25 table bytes per column: 25 x 171798692 is 2^32 + 4, a 4-byte block once wrapped.
    constexpr int32_t kWidth = 171798692;
    constexpr uint32_t kStride = 3u * uint32_t(kWidth);
    // Address space only, nothing committed: a single byte written to the picture faults.
    void* picture = VirtualAlloc(nullptr, kStride, MEM_RESERVE, PAGE_READWRITE);
    ASSERT_NE(picture, nullptr);
    qz::Letterbox box{};
    ASSERT_EQ(qz::ComputeLetterbox(kWidth, 1, 1, 1, &box.scale, &box.xOffset, &box.yOffset),
              qz::Status::kOk);
    const uint8_t pixel[3] = {1, 2, 3};
    const qz::SourcePicture src{pixel, sizeof pixel, 1, 1};
    const qz::OutputPicture out{static_cast<uint8_t*>(picture), kStride, kWidth, 1, kStride};
    qz::PictureMapper mapper;
    EXPECT_EQ(mapper.Render(box, src, out), qz::Status::kOutOfMemory);
    VirtualFree(picture, 0, MEM_RELEASE);
}

}  // namespace
