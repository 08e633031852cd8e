// The rules of the frame section that do not need the platform: when a frame is valid and what
// every opening writes into the section. Platform-free.
#pragma once

#include <cstddef>
#include <cstdint>

#include "channel/frame_layout.h"

namespace qz {

// The smallest section an opening can initialise: the section header and the 1 x 1 frame.
inline constexpr size_t kInitialSectionBytes = kSectionHeaderBytes + kInitialLength;  // 27

// Payload bytes of a width x height frame (header included), computed without overflow for every
// pair of 32-bit sizes; negative sizes give 0 pixels.
constexpr uint64_t FrameLength(int32_t width, int32_t height) noexcept {
    if (width < 0 || height < 0) return kFrameHeaderBytes;
    return kFrameHeaderBytes + uint64_t(uint32_t(width)) * uint32_t(height) * 3u;
}

// A frame is valid when 16 + width * height * 3 <= length <= capacity and neither size is
// negative.
constexpr bool IsValidFrame(const FrameHeader& header, uint32_t length) noexcept {
    return header.width >= 0 && header.height >= 0 &&
           FrameLength(header.width, header.height) <= length && length <= kCapacity;
}

// Writes the initial contents of a section into its first `size` mapped bytes: zeros up to
// min(size, 12000012), then capacity, length 19, width 1, height 1, stamp 0 (the three pixel
// bytes are among the zeros). A section that a foreign writer made smaller than ours is told its
// real payload room as capacity, so a writer that reads it stays inside. Writes nothing and
// answers false when fewer than the 27 bytes of the initial frame exist. A 4096-byte block that
// is all zeros already is read but not written.
bool InitialiseSection(uint8_t* bytes, size_t size) noexcept;

}  // namespace qz
