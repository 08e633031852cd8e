#include "channel/frame_section.h"

#include <new>
#include <utility>

#include "channel/event_receiver.h"
#include "channel/frame_rules.h"
#include "include/qz_writer.h"

YCMutex::YCMutex(const wchar_t* name) noexcept : m_handle(qz_create_named_mutex(name)) {}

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
    // Bounded: a writer that hangs while it holds the mutex must not hang the application that
    // creates the camera. Without the mutex the camera is created all the same and shows black;
    // the section is re-initialised by the first read that gets the mutex.
    const HRESULT hr = OpenMissing(qz::kOpeningMutexWaitMs, nullptr);
    m_reopen.Attempted(GetTickCount64());
    return hr;
}

bool EventReceiver::ChannelOpen() const noexcept {
    return m_mutex && m_mutex->Handle() != nullptr && m_view && m_event;
}

// Obtains what the reader does not hold yet, in the order of a first opening. An object that was
// obtained and works stays for the next attempt; one that cannot be used (a section that cannot
// be mapped or is backed by a file) is closed at once, so that its owner can make it go away.
HRESULT EventReceiver::OpenMissing(DWORD mutexWaitMs, HANDLE abortEvent) noexcept {
    if (!m_mutex || m_mutex->Handle() == nullptr) {
        m_mutex.reset(new (std::nothrow) YCMutex(qz::kMutexName));
        if (!m_mutex) return E_OUTOFMEMORY;
        if (m_mutex->Handle() == nullptr) return E_UNEXPECTED;
    }

    YCCritSection lock(m_mutex.get(), mutexWaitMs, abortEvent);
    if (!m_view) {
        m_mapping.reset(qz_create_section());
        if (!m_mapping) return E_UNEXPECTED;
        qz::UniqueView view(qz::MapSectionView(m_mapping.get()));
        const size_t bytes = qz::MappedViewBytes(view.get());
        // A foreign section too small even for the initial frame is refused rather than written
        // past (its size is known without the mutex), and so is one backed by a file.
        if (!view || bytes < qz::kInitialSectionBytes || qz_view_is_file_backed(view.get())) {
            m_mapping.reset();
            return E_UNEXPECTED;
        }
        m_view = std::move(view);
        m_viewBytes = bytes;
        // Every opening replaces whatever the section held by the initial frame, now or owed.
        if (lock.Held()) {
            qz::InitialiseSection(static_cast<uint8_t*>(m_view.get()), m_viewBytes);
        } else {
            m_pending.initialise = true;
        }
    }

    // Created while the mutex is still held (if it was taken); an event that exists keeps its
    // state, so a signal pending from before the opening stays pending.
    if (!m_event) m_event.reset(qz_create_event());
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
