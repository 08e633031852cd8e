#include "channel/event_receiver.h"

#include "channel/frame_copy.h"

void EventReceiver::Destroy() noexcept {
    delete this;
}

HRESULT EventReceiver::ReadFrame(qz::FrameHeader* header, const BYTE** pixels, UINT32* pixelBytes,
                                 HANDLE abortEvent, DWORD mutexWaitMs) noexcept {
    (void)abortEvent;
    (void)mutexWaitMs;
    if (header == nullptr || pixels == nullptr || pixelBytes == nullptr) return E_POINTER;
    qz::FrameView view;
    const bool ok = qz::ReadNewest(
        // Only WAIT_OBJECT_0 means a new frame; a time-out or a failed wait counts as none.
        [this] { return WaitForSingleObject(m_event, 0) == WAIT_OBJECT_0; },
        [this] { return YCCritSection(m_mutex.get()); }, reinterpret_cast<const uint8_t*>(m_view),
        m_viewBytes, m_copy, m_copyLength, view);
    if (!ok) {
        *header = qz::FrameHeader{};
        *pixels = nullptr;
        *pixelBytes = 0;
        return E_OUTOFMEMORY;
    }
    *header = view.header;
    *pixels = view.pixels;
    *pixelBytes = view.pixelBytes;
    return S_OK;
}

HRESULT EventReceiver::ReleaseFrame(const BYTE* pixels) noexcept {
    return pixels == nullptr ? E_POINTER : S_OK;
}

EventReceiver::~EventReceiver() {
    m_mutex.reset();
    m_copy.reset();
    m_copyLength = 0;
    if (m_event != nullptr) {
        CloseHandle(m_event);
        m_event = nullptr;
    }
    if (m_mapping != nullptr) {
        CloseHandle(m_mapping);
        m_mapping = nullptr;
    }
    // After the section handle: the section lives on until its last view is gone.
    if (m_view != nullptr) {
        UnmapViewOfFile(m_view);
        m_view = nullptr;
        m_viewBytes = 0;
    }
}
