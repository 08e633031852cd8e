#include "channel/frame_section.h"

#include <new>

#include "channel/event_receiver.h"
#include "channel/frame_rules.h"
#include "include/qz_writer.h"

YCMutex::YCMutex(const wchar_t* name) noexcept : m_handle(CreateMutexW(nullptr, FALSE, name)) {}

YCMutex::~YCMutex() = default;

YCCritSection::YCCritSection(YCMutex* mutex, DWORD timeoutMs, HANDLE abortEvent) noexcept
    : m_mutex(nullptr) {
    if (mutex == nullptr || mutex->Handle() == nullptr) return;
    // The abort comes first in the array: when both are signalled the wait answers the lowest
    // index, so a stop request wins over a mutex that happens to be free.
    const HANDLE handles[2] = {abortEvent, mutex->Handle()};
    const DWORD wait = abortEvent != nullptr ? WaitForMultipleObjects(2, handles, FALSE, timeoutMs)
                                             : WaitForSingleObject(mutex->Handle(), timeoutMs);
    const DWORD taken = abortEvent != nullptr ? WAIT_OBJECT_0 + 1 : WAIT_OBJECT_0;
    const DWORD abandoned = abortEvent != nullptr ? WAIT_ABANDONED_0 + 1 : WAIT_ABANDONED_0;
    // WAIT_ABANDONED also hands over ownership: a writer that died mid-write leaves a section
    // that the opening re-initialises or a reader copies as it stands, both within bounds.
    if (wait == taken || wait == abandoned) m_mutex = mutex;
}

YCCritSection::~YCCritSection() {
    if (m_mutex != nullptr) {
        ReleaseMutex(m_mutex->Handle());
        m_mutex = nullptr;
    }
}

// The writers' header does both, so that the camera and every writer measure and map alike.
size_t qz::MappedViewBytes(const void* base) noexcept {
    return qz_mapped_bytes(base);
}

void* qz::MapSectionView(HANDLE mapping) noexcept {
    return qz_map_section(mapping);
}

HRESULT EventReceiver::OpenChannel() noexcept {
    m_mutex.reset(new (std::nothrow) YCMutex(qz::kMutexName));
    if (!m_mutex) return E_OUTOFMEMORY;
    if (m_mutex->Handle() == nullptr) return E_UNEXPECTED;

    // Bounded: a writer that hangs while it holds the mutex must not hang the application that
    // creates the camera. Without the mutex the camera is created all the same and shows black;
    // the section is re-initialised by the first read that gets the mutex.
    YCCritSection lock(m_mutex.get(), qz::kOpeningMutexWaitMs);
    m_mapping.reset(CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                       qz::kSectionBytes, qz::kSectionName));
    if (!m_mapping) return E_UNEXPECTED;
    void* view = qz::MapSectionView(m_mapping.get());
    if (view == nullptr) return E_UNEXPECTED;
    m_view.reset(view);
    m_viewBytes = qz::MappedViewBytes(view);

    // A foreign section too small even for the initial frame is refused rather than written
    // past; its size is known without the mutex.
    if (m_viewBytes < qz::kInitialSectionBytes) return E_UNEXPECTED;
    // Every opening replaces whatever the section held by the initial frame, now or owed.
    if (lock.Held()) {
        qz::InitialiseSection(static_cast<uint8_t*>(view), m_viewBytes);
    } else {
        m_pending.initialise = true;
    }

    // Created while the mutex is still held (if it was taken); an event that exists keeps its
    // state, so a signal pending from before the opening stays pending.
    m_event.reset(CreateEventW(nullptr, FALSE, FALSE, qz::kEventName));
    return m_event ? S_OK : E_UNEXPECTED;
}

HRESULT qz::ExistingChannel::Open() noexcept {
    m_mapping.reset(OpenFileMappingW(FILE_MAP_READ, FALSE, kSectionName));
    if (!m_mapping) return HRESULT_FROM_WIN32(GetLastError());
    // At most our own size, like every opening (qz_map_section), but for reading only.
    void* view = MapViewOfFile(m_mapping.get(), FILE_MAP_READ, 0, 0, kSectionBytes);
    if (view == nullptr) view = MapViewOfFile(m_mapping.get(), FILE_MAP_READ, 0, 0, 0);
    if (view == nullptr) return HRESULT_FROM_WIN32(GetLastError());
    m_view.reset(view);
    m_viewBytes = MappedViewBytes(view);
    m_mutex.reset(new (std::nothrow) YCMutex(kMutexName));
    if (!m_mutex) return E_OUTOFMEMORY;
    return m_mutex->Handle() != nullptr ? S_OK : E_UNEXPECTED;
}
