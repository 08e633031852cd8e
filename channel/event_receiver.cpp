#include "channel/event_receiver.h"

void EventReceiver::Destroy() noexcept {
    delete this;
}

HRESULT EventReceiver::ReadFrame(qz::FrameHeader* header, const BYTE** pixels, UINT32* pixelBytes,
                                 HANDLE abortEvent, DWORD mutexWaitMs) noexcept {
    if (header == nullptr || pixels == nullptr || pixelBytes == nullptr) return E_POINTER;
    qz::FrameView view{};
    // Whatever the outcome, a view is handed out: a refresh that could not happen is pending in
    // m_pending and the pin keeps producing samples with the picture it has.
    qz::ReadNewest(
        // Only WAIT_OBJECT_0 means a new frame; a time-out or a failed wait counts as none.
        [this] { return WaitForSingleObject(m_event.get(), 0) == WAIT_OBJECT_0; },
        [&] { return YCCritSection(m_mutex.get(), mutexWaitMs, abortEvent); },
        static_cast<uint8_t*>(m_view.get()), m_viewBytes, m_copy, m_copyLength, m_pending, view);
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
    m_event.reset();
    m_mapping.reset();
    // After the section handle: the section lives on until its last view is gone.
    m_view.reset();
    m_viewBytes = 0;
}
