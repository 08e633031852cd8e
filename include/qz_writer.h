/* The writer's side of the Lingavox Subtitles camera's frame channel, for companion applications.
 * Header only (static inline functions), C99 or C++, nothing needed beyond <windows.h>.
 *
 *   QZWriter writer;
 *   QZResult r = qz_writer_open(&writer);              // creates or opens the three objects
 *   if (r == QZ_OK)                                    // pixels: width * height * 3 bytes, red,
 *       r = qz_writer_write(&writer, width, height,    // green, blue, bottom row first
 *                           stamp_ms, pixels, width * height * 3, 100);
 *   if (r != QZ_OK) fprintf(stderr, "%s\n", qz_result_name(r));
 *   qz_writer_close(&writer);
 *
 * One QZWriter belongs to one thread at a time. Every function answers a QZResult; a Win32 error
 * behind a failure is kept in the writer's last_error. Nothing here waits longer than the caller
 * says: the mutex is waited for at most the time-out given.
 *
 * A camera that opens the channel replaces the frame by a 1 x 1 black one, so keep writing (a
 * few frames a second is enough for a still picture) for a camera that starts later to see it. */
#ifndef QZ_WRITER_H
#define QZ_WRITER_H

#include <windows.h>

#include "qz_frame_layout.h"

/* Older Microsoft C compilers know `inline` only as `__inline`. */
#if defined(_MSC_VER) && !defined(__cplusplus)
#define QZ_INLINE static __inline
#else
#define QZ_INLINE static inline
#endif

typedef enum QZResult {
    QZ_OK = 0,
    QZ_E_ARGUMENT,      /* a null writer, or null pixels for a frame that has pixels */
    QZ_E_NOT_OPEN,      /* the writer is not open (or its opening failed) */
    QZ_E_NEGATIVE_SIZE, /* width or height below 0 */
    QZ_E_TOO_BIG,       /* 16 + width * height * 3 is above the capacity, 12000000 bytes */
    QZ_E_SECTION_SMALL, /* the section (created smaller by someone else) cannot hold it */
    QZ_E_PIXELS_SHORT,  /* fewer pixel bytes given than width * height * 3 */
    QZ_E_TIMEOUT,       /* another party held the mutex for longer than the time-out */
    QZ_E_MUTEX,         /* the mutex could not be created, opened or waited for */
    QZ_E_SECTION,       /* the section could not be created or opened */
    QZ_E_VIEW,          /* the section could not be mapped */
    QZ_E_EVENT          /* the event could not be created, opened or set */
} QZResult;

typedef struct QZWriter {
    HANDLE mutex;
    HANDLE mapping;
    HANDLE event;
    uint8_t* view;     /* the whole section, mapped read/write */
    size_t view_bytes; /* how much of it is really there, at most QZ_SECTION_BYTES */
    DWORD last_error;  /* GetLastError() of the last failed Win32 call */
    int locked;        /* times qz_writer_lock took the mutex and qz_writer_unlock has not given */
} QZWriter;

QZ_INLINE const char* qz_result_name(QZResult result) {
    switch (result) {
        case QZ_OK:
            return "ok";
        case QZ_E_ARGUMENT:
            return "invalid argument (null writer or pixels)";
        case QZ_E_NOT_OPEN:
            return "the writer is not open";
        case QZ_E_NEGATIVE_SIZE:
            return "negative frame size";
        case QZ_E_TOO_BIG:
            return "frame too big: 16 + width * height * 3 must be at most 12000000 bytes "
                   "(3999994 pixels)";
        case QZ_E_SECTION_SMALL:
            return "the shared section is too small for this frame";
        case QZ_E_PIXELS_SHORT:
            return "fewer pixel bytes than width * height * 3";
        case QZ_E_TIMEOUT:
            return "timed out waiting for the mutex";
        case QZ_E_MUTEX:
            return "the mutex \"QZOrvenak_Read\" failed";
        case QZ_E_SECTION:
            return "the section \"QZOrvenak_Data\" could not be created or opened";
        case QZ_E_VIEW:
            return "the section \"QZOrvenak_Data\" could not be mapped";
        case QZ_E_EVENT:
            return "the event \"QZOrvenak_Write\" failed";
    }
    return "unknown result";
}

/* Bytes of the section that are really mapped from `base` on, walked region by region: a section
 * of our name that another program created smaller maps only as far as it goes. */
QZ_INLINE size_t qz_mapped_bytes(const void* base) {
    size_t total = 0;
    const uint8_t* at = (const uint8_t*)base;
    if (base == NULL) return 0;
    while (total < QZ_SECTION_BYTES) {
        MEMORY_BASIC_INFORMATION info;
        if (VirtualQuery(at + total, &info, sizeof info) != sizeof info) break;
        if (info.AllocationBase != base || info.State != MEM_COMMIT) break;
        total += info.RegionSize - (size_t)(at + total - (const uint8_t*)info.BaseAddress);
    }
    return total < QZ_SECTION_BYTES ? total : QZ_SECTION_BYTES;
}

/* Maps at most the section's own size, read/write: a section that another program created larger
 * would otherwise cost its whole size in address space. A smaller section is mapped whole (asking
 * for more than it holds fails). NULL when it cannot be mapped. */
QZ_INLINE void* qz_map_section(HANDLE mapping) {
    void* view = MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, QZ_SECTION_BYTES);
    if (view == NULL) view = MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0);
    return view;
}

QZ_INLINE void qz_writer_close(QZWriter* writer) {
    if (writer == NULL) return;
    while (writer->locked > 0 && writer->mutex != NULL) {
        ReleaseMutex(writer->mutex);
        --writer->locked;
    }
    if (writer->view != NULL) UnmapViewOfFile(writer->view);
    if (writer->event != NULL) CloseHandle(writer->event);
    if (writer->mapping != NULL) CloseHandle(writer->mapping);
    if (writer->mutex != NULL) CloseHandle(writer->mutex);
    writer->view = NULL;
    writer->view_bytes = 0;
    writer->event = writer->mapping = writer->mutex = NULL;
    writer->locked = 0;
}

/* Creates or opens the mutex, the section (12000012 bytes, backed by the paging file) and the
 * auto-reset event with the camera's own parameters and maps it (qz_map_section). Does not touch
 * the section's contents. On failure everything obtained is closed again. The writer need not be
 * initialised before; it must not be open. */
QZ_INLINE QZResult qz_writer_open(QZWriter* writer) {
    QZResult failure;
    if (writer == NULL) return QZ_E_ARGUMENT;
    writer->mutex = writer->mapping = writer->event = NULL;
    writer->view = NULL;
    writer->view_bytes = 0;
    writer->last_error = 0;
    writer->locked = 0;
    failure = QZ_E_MUTEX;
    writer->mutex = CreateMutexW(NULL, FALSE, QZ_MUTEX_NAME);
    if (writer->mutex == NULL) goto failed;
    failure = QZ_E_SECTION;
    writer->mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, NULL, PAGE_READWRITE, 0,
                                         QZ_SECTION_BYTES, QZ_SECTION_NAME);
    if (writer->mapping == NULL) goto failed;
    failure = QZ_E_VIEW;
    writer->view = (uint8_t*)qz_map_section(writer->mapping);
    if (writer->view == NULL) goto failed;
    writer->view_bytes = qz_mapped_bytes(writer->view);
    failure = QZ_E_EVENT;
    writer->event = CreateEventW(NULL, FALSE, FALSE, QZ_EVENT_NAME);
    if (writer->event == NULL) goto failed;
    return QZ_OK;

failed:
    writer->last_error = GetLastError();
    qz_writer_close(writer);
    return failure;
}

/* Whether a width x height frame with `pixel_bytes` pixel bytes may be written: the validity rule
 * (sizes not negative, 16 + width * height * 3 <= 12000000) and the room the mapped section
 * really has. Computed without overflow for every pair of sizes. */
QZ_INLINE QZResult qz_writer_check(const QZWriter* writer, int32_t width, int32_t height,
                                   size_t pixel_bytes) {
    uint64_t needed;
    if (writer == NULL) return QZ_E_ARGUMENT;
    if (writer->view == NULL) return QZ_E_NOT_OPEN;
    if (width < 0 || height < 0) return QZ_E_NEGATIVE_SIZE;
    needed = (uint64_t)(uint32_t)width * (uint32_t)height * QZ_BYTES_PER_PIXEL;
    if (QZ_FRAME_HEADER_BYTES + needed > QZ_CAPACITY) return QZ_E_TOO_BIG;
    if (QZ_PIXELS_OFFSET + needed > writer->view_bytes) return QZ_E_SECTION_SMALL;
    if ((uint64_t)pixel_bytes < needed) return QZ_E_PIXELS_SHORT;
    return QZ_OK;
}

/* Takes the mutex, waiting at most `timeout_ms`. A mutex that its last holder abandoned (it ended
 * while holding it) counts as taken. Every QZ_OK must be matched by qz_writer_unlock; hold it
 * only for the time of a write, since every camera waits for it. */
QZ_INLINE QZResult qz_writer_lock(QZWriter* writer, DWORD timeout_ms) {
    DWORD wait;
    if (writer == NULL) return QZ_E_ARGUMENT;
    if (writer->mutex == NULL) return QZ_E_NOT_OPEN;
    wait = WaitForSingleObject(writer->mutex, timeout_ms);
    if (wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED) {
        ++writer->locked;
        return QZ_OK;
    }
    if (wait == WAIT_TIMEOUT) return QZ_E_TIMEOUT;
    writer->last_error = GetLastError();
    return QZ_E_MUTEX;
}

QZ_INLINE QZResult qz_writer_unlock(QZWriter* writer) {
    if (writer == NULL) return QZ_E_ARGUMENT;
    if (writer->mutex == NULL || writer->locked <= 0) return QZ_E_NOT_OPEN;
    --writer->locked;
    if (!ReleaseMutex(writer->mutex)) {
        writer->last_error = GetLastError();
        return QZ_E_MUTEX;
    }
    return QZ_OK;
}

/* Sets the event: "a new frame is there". Once per frame; the event does not count. */
QZ_INLINE QZResult qz_writer_signal(QZWriter* writer) {
    if (writer == NULL) return QZ_E_ARGUMENT;
    if (writer->event == NULL) return QZ_E_NOT_OPEN;
    if (!SetEvent(writer->event)) {
        writer->last_error = GetLastError();
        return QZ_E_EVENT;
    }
    return QZ_OK;
}

/* Stores one frame under the mutex without setting the event: length, the frame header and
 * width * height * 3 bytes of `pixels` (red, green, blue; rows packed; the bottom row first).
 * Checks everything before it writes anything, so a refused frame leaves the section as it was.
 * The mutex may already be held through qz_writer_lock (it is recursive). */
QZ_INLINE QZResult qz_writer_store(QZWriter* writer, int32_t width, int32_t height, int64_t stamp,
                                   const void* pixels, size_t pixel_bytes, DWORD timeout_ms) {
    QZResult result;
    size_t bytes;
    uint32_t length;
    QZFrameHeader header;
    result = qz_writer_check(writer, width, height, pixel_bytes);
    if (result != QZ_OK) return result;
    bytes = (size_t)width * (size_t)height * QZ_BYTES_PER_PIXEL;
    if (pixels == NULL && bytes > 0) return QZ_E_ARGUMENT;
    result = qz_writer_lock(writer, timeout_ms);
    if (result != QZ_OK) return result;
    length = (uint32_t)(QZ_FRAME_HEADER_BYTES + bytes);
    header.width = width;
    header.height = height;
    header.stamp = stamp;
    /* Byte copies: nothing promises that the view's fields are aligned for the caller's types. */
    CopyMemory(writer->view + offsetof(QZFrameSection, length), &length, sizeof length);
    CopyMemory(writer->view + offsetof(QZFrameSection, header), &header, sizeof header);
    if (bytes > 0) CopyMemory(writer->view + QZ_PIXELS_OFFSET, pixels, bytes);
    return qz_writer_unlock(writer);
}

/* The usual call: qz_writer_store, then qz_writer_signal. */
QZ_INLINE QZResult qz_writer_write(QZWriter* writer, int32_t width, int32_t height, int64_t stamp,
                                   const void* pixels, size_t pixel_bytes, DWORD timeout_ms) {
    const QZResult result =
        qz_writer_store(writer, width, height, stamp, pixels, pixel_bytes, timeout_ms);
    return result == QZ_OK ? qz_writer_signal(writer) : result;
}

#endif /* QZ_WRITER_H */
