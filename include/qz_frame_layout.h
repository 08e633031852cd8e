/* The frame section "QZOrvenak_Data": its names, sizes and byte layout, as the Lingavox Subtitles
 * camera reads it. This is the one definition of the layout: the camera includes it, and so does
 * every writer. Plain C99 (also valid C++), no platform header needed.
 *
 * Section: 8-byte header (capacity, length), then the payload: the 16-byte frame header (width,
 * height, stamp) and width * height * 3 pixel bytes, red, green, blue, rows packed, the first
 * stored row shown as the bottom row. All integers are little-endian. */
#ifndef QZ_FRAME_LAYOUT_H
#define QZ_FRAME_LAYOUT_H

#include <stddef.h>
#include <stdint.h>

/* Names of the three kernel objects, wide strings used as they stand (no namespace prefix). */
#define QZ_SECTION_NAME L"QZOrvenak_Data"
#define QZ_MUTEX_NAME L"QZOrvenak_Read"
#define QZ_EVENT_NAME L"QZOrvenak_Write"

#define QZ_SECTION_BYTES 12000012u /* the whole section */
#define QZ_SECTION_HEADER_BYTES 8u /* capacity and length */
#define QZ_CAPACITY 12000000u      /* the largest payload a writer may store */
#define QZ_FRAME_HEADER_BYTES 16u  /* width, height, stamp */
#define QZ_BYTES_PER_PIXEL 3u      /* red, green, blue */
#define QZ_MAX_PIXELS 3999994u     /* (capacity - frame header) / 3 */
#define QZ_PIXELS_OFFSET 24u       /* first pixel byte, from the start of the section */

#pragma pack(push, 1)
typedef struct QZFrameHeader {
    int32_t width;  /* pixels, >= 0 */
    int32_t height; /* pixels, >= 0 */
    int64_t stamp;  /* milliseconds; each frame's later than the one before */
} QZFrameHeader;

typedef struct QZFrameSection {
    uint32_t capacity; /* written by the camera at each opening; payload room for a writer */
    uint32_t length;   /* payload bytes from offset 8: frame header + pixel bytes */
    QZFrameHeader header;
    uint8_t pixels[1]; /* length - 16 bytes follow */
} QZFrameSection;
#pragma pack(pop)

/* Compile-time checks that hold in C99 (which has no _Static_assert), C11 and C++. */
#if defined(__cplusplus)
#define QZ_LAYOUT_CHECK(condition, name) static_assert(condition, #name)
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define QZ_LAYOUT_CHECK(condition, name) _Static_assert(condition, #name)
#else
#define QZ_LAYOUT_CHECK(condition, name) typedef char qz_layout_check_##name[(condition) ? 1 : -1]
#endif

QZ_LAYOUT_CHECK(sizeof(QZFrameHeader) == QZ_FRAME_HEADER_BYTES, frame_header_size);
QZ_LAYOUT_CHECK(offsetof(QZFrameHeader, width) == 0, width_offset);
QZ_LAYOUT_CHECK(offsetof(QZFrameHeader, height) == 4, height_offset);
QZ_LAYOUT_CHECK(offsetof(QZFrameHeader, stamp) == 8, stamp_offset);
QZ_LAYOUT_CHECK(offsetof(QZFrameSection, capacity) == 0, capacity_offset);
QZ_LAYOUT_CHECK(offsetof(QZFrameSection, length) == 4, length_offset);
QZ_LAYOUT_CHECK(offsetof(QZFrameSection, header) == QZ_SECTION_HEADER_BYTES, header_offset);
QZ_LAYOUT_CHECK(offsetof(QZFrameSection, pixels) == QZ_PIXELS_OFFSET, pixels_offset);
QZ_LAYOUT_CHECK(QZ_SECTION_HEADER_BYTES + QZ_FRAME_HEADER_BYTES == QZ_PIXELS_OFFSET, pixels_start);
QZ_LAYOUT_CHECK(QZ_CAPACITY <= QZ_SECTION_BYTES - QZ_SECTION_HEADER_BYTES, capacity_fits);
QZ_LAYOUT_CHECK(QZ_FRAME_HEADER_BYTES + QZ_MAX_PIXELS * QZ_BYTES_PER_PIXEL <= QZ_CAPACITY &&
                    QZ_FRAME_HEADER_BYTES + (QZ_MAX_PIXELS + 1) * QZ_BYTES_PER_PIXEL > QZ_CAPACITY,
                max_pixels);

#endif /* QZ_FRAME_LAYOUT_H */
