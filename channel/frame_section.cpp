#include "channel/frame_section.h"

#include <new>

#include "channel/event_receiver.h"
#include "channel/frame_rules.h"

YCMutex::YCMutex(const wchar_t* name) noexcept : m_handle(CreateMutexW(nullptr, FALSE, name)) {}

YCMutex::~YCMutex() {
    if (m_handle != nullptr) {
        CloseHandle(m_handle);
        m_handle = nullptr;
    }
}

YCCritSection::YCCritSection(YCMutex* mutex) noexcept : m_mutex(mutex) {
    // WAIT_ABANDONED also hands over ownership: a writer that died mid-write leaves a section
    // that the opening re-initialises or a reader copies as it stands, both within bounds.
    if (m_mutex != nullptr) WaitForSingleObject(m_mutex->Handle(), INFINITE);
}

YCCritSection::~YCCritSection() {
    if (m_mutex != nullptr) {
        ReleaseMutex(m_mutex->Handle());
        m_mutex = nullptr;
    }
}

size_t qz::MappedViewBytes(const void* base) noexcept {
    size_t total = 0;
    if (base == nullptr) return total;
    const auto* at = static_cast<const BYTE*>(base);
    while (total < qz::kSectionBytes) {
        MEMORY_BASIC_INFORMATION info;
        if (VirtualQuery(at + total, &info, sizeof info) != sizeof info) break;
        if (info.AllocationBase != base || info.State != MEM_COMMIT) break;
        total += info.RegionSize - (at + total - static_cast<const BYTE*>(info.BaseAddress));
    }
    return total < qz::kSectionBytes ? total : qz::kSectionBytes;
}

HRESULT EventReceiver::OpenChannel() noexcept {
    m_mutex.reset(new (std::nothrow) YCMutex(qz::kMutexName));
    if (!m_mutex) return E_OUTOFMEMORY;
    if (m_mutex->Handle() == nullptr) return E_UNEXPECTED;

    YCCritSection lock(m_mutex.get());
    m_mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                   qz::kSectionBytes, qz::kSectionName);
    if (m_mapping == nullptr) return E_UNEXPECTED;
    void* view = MapViewOfFile(m_mapping, FILE_MAP_WRITE, 0, 0, 0);
    if (view == nullptr) return E_UNEXPECTED;
    m_view = static_cast<qz::FrameSection*>(view);
    m_viewBytes = qz::MappedViewBytes(view);

    // Every opening replaces whatever the section held by the initial frame. A foreign section
    // too small even for that is refused rather than written past.
    if (!qz::InitialiseSection(static_cast<uint8_t*>(view), m_viewBytes)) return E_UNEXPECTED;

    // Created while the mutex is still held; an event that exists keeps its state, so a signal
    // pending from before the opening stays pending.
    m_event = CreateEventW(nullptr, FALSE, FALSE, qz::kEventName);
    return m_event != nullptr ? S_OK : E_UNEXPECTED;
}
