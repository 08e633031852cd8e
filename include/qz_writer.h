/* The writer's side of the Lingavox Subtitles camera's frame channel, for companion applications.
 * Header only (static inline functions), C99 or C++, nothing needed beyond <windows.h> and
 * advapi32, which MSVC and mingw-w64 link by default.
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
 * few frames a second is enough for a still picture) for a camera that starts later to see it.
 *
 * Whoever creates one of the three objects, this header or a camera, gives it the same access
 * list (qz_object_security_init): full access for the creating user, SYSTEM and administrators,
 * nothing for anyone else. An elevated companion would otherwise give its objects the elevated
 * token's default list (administrators and SYSTEM only), and no camera inside an ordinary
 * application of the same user could open them. */
#ifndef QZ_WRITER_H
#define QZ_WRITER_H

#include <windows.h>
/* GetMappedFileNameW from kernel32 (Windows 7 on), without linking psapi. */
#ifndef PSAPI_VERSION
#define PSAPI_VERSION 2
#endif
#include <psapi.h>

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
    QZ_E_EVENT,         /* the event could not be created, opened or set */
    QZ_E_SECTION_FILE   /* the section under our name is backed by a file, not the paging file */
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
        case QZ_E_SECTION_FILE:
            return "the section \"QZOrvenak_Data\" belongs to someone else: it is backed by a file";
    }
    return "unknown result";
}

#if defined(_MSC_VER)
#pragma comment(lib, "advapi32.lib")
#pragma comment(lib, "psapi.lib") /* only where PSAPI_VERSION 1 was chosen before this header */
#endif

/* An explicit access list for a named object, built without allocating: full access (`access`,
 * the object kind's ALL_ACCESS) for the user of the calling thread's token (also when it is
 * elevated), for SYSTEM and for the administrators, and nothing for anyone else, sandboxed
 * packages included. The list is protected, so nothing is added to it from the object's
 * directory. The attributes point into the structure itself: do not copy or move it between
 * qz_object_security_init and the creation. */
typedef struct QZObjectSecurity {
    SECURITY_ATTRIBUTES attributes;
    SECURITY_DESCRIPTOR descriptor;
    DWORD acl[64];                                                    /* 256 bytes: three ACEs */
    DWORD user[(sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE + 3) / 4]; /* TOKEN_USER + its SID */
    DWORD system_sid[(SECURITY_MAX_SID_SIZE + 3) / 4];
    DWORD admins_sid[(SECURITY_MAX_SID_SIZE + 3) / 4];
} QZObjectSecurity;

/* The user of the thread's token when it impersonates, else of the process's token: the same
 * token that would give the object its owner. Nonzero on success. */
QZ_INLINE int qz_token_user(QZObjectSecurity* s) {
    HANDLE token = NULL;
    DWORD bytes = 0;
    BOOL ok;
    if (!OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token) &&
        !OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        return 0;
    }
    ok = GetTokenInformation(token, TokenUser, s->user, sizeof s->user, &bytes);
    CloseHandle(token);
    return ok != 0;
}

/* Fills `s` for an object kind whose full access is `access` (MUTEX_ALL_ACCESS,
 * EVENT_ALL_ACCESS, SECTION_ALL_ACCESS). Answers the attributes to pass to the creating call,
 * or NULL when the list could not be built (the object then gets the default list, as before). */
QZ_INLINE SECURITY_ATTRIBUTES* qz_object_security_init(QZObjectSecurity* s, DWORD access) {
    DWORD bytes;
    PSID user;
    PACL acl = (PACL)s->acl;
    ZeroMemory(s, sizeof *s);
    if (!qz_token_user(s)) return NULL;
    user = ((TOKEN_USER*)s->user)->User.Sid;
    bytes = sizeof s->system_sid;
    if (!CreateWellKnownSid(WinLocalSystemSid, NULL, s->system_sid, &bytes)) return NULL;
    bytes = sizeof s->admins_sid;
    if (!CreateWellKnownSid(WinBuiltinAdministratorsSid, NULL, s->admins_sid, &bytes)) return NULL;
    if (!InitializeAcl(acl, sizeof s->acl, ACL_REVISION) ||
        !AddAccessAllowedAce(acl, ACL_REVISION, access, user) ||
        !AddAccessAllowedAce(acl, ACL_REVISION, access, (PSID)s->system_sid) ||
        !AddAccessAllowedAce(acl, ACL_REVISION, access, (PSID)s->admins_sid) ||
        !InitializeSecurityDescriptor(&s->descriptor, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorDacl(&s->descriptor, TRUE, acl, FALSE) ||
        !SetSecurityDescriptorControl(&s->descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
        return NULL;
    }
    s->attributes.nLength = sizeof s->attributes;
    s->attributes.lpSecurityDescriptor = &s->descriptor;
    s->attributes.bInheritHandle = FALSE;
    return &s->attributes;
}

/* The three objects, created with the access list above or opened as they are. Every party, the
 * camera included, creates them with these calls: the parameters are part of the channel. A name
 * held by an object of another kind answers NULL (ERROR_INVALID_HANDLE), and so does an object
 * whose access list does not let this user in (ERROR_ACCESS_DENIED). */
QZ_INLINE HANDLE qz_create_named_mutex(LPCWSTR name) {
    QZObjectSecurity security;
    return CreateMutexW(qz_object_security_init(&security, MUTEX_ALL_ACCESS), FALSE, name);
}

QZ_INLINE HANDLE qz_create_mutex(void) {
    return qz_create_named_mutex(QZ_MUTEX_NAME);
}

QZ_INLINE HANDLE qz_create_section(void) {
    QZObjectSecurity security;
    return CreateFileMappingW(INVALID_HANDLE_VALUE,
                              qz_object_security_init(&security, SECTION_ALL_ACCESS),
                              PAGE_READWRITE, 0, QZ_SECTION_BYTES, QZ_SECTION_NAME);
}

QZ_INLINE HANDLE qz_create_event(void) {
    QZObjectSecurity security;
    return CreateEventW(qz_object_security_init(&security, EVENT_ALL_ACCESS), FALSE, FALSE,
                        QZ_EVENT_NAME);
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

/* Whether a mapped view belongs to a section backed by a file rather than by the paging file:
 * only a file has a name. Someone else created such a section under our name; its pages fault
 * (an in-page error, which kills the process that touches them) when the file is cut short or
 * its disk goes away, so neither a writer nor a camera uses it. */
QZ_INLINE int qz_view_is_file_backed(const void* view) {
    WCHAR name[MAX_PATH];
    return view != NULL &&
           GetMappedFileNameW(GetCurrentProcess(), (LPVOID)view, name, MAX_PATH) > 0;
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
 * auto-reset event with the camera's own parameters and access list, and maps the section
 * (qz_map_section). Does not touch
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
    writer->mutex = qz_create_mutex();
    if (writer->mutex == NULL) goto failed;
    failure = QZ_E_SECTION;
    writer->mapping = qz_create_section();
    if (writer->mapping == NULL) goto failed;
    failure = QZ_E_VIEW;
    writer->view = (uint8_t*)qz_map_section(writer->mapping);
    if (writer->view == NULL) goto failed;
    if (qz_view_is_file_backed(writer->view)) {
        qz_writer_close(writer);
        writer->last_error = ERROR_FILE_INVALID;
        return QZ_E_SECTION_FILE;
    }
    writer->view_bytes = qz_mapped_bytes(writer->view);
    failure = QZ_E_EVENT;
    writer->event = qz_create_event();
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
