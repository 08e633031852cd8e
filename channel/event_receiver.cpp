#include "channel/event_receiver.h"

void EventReceiver::Destroy() noexcept {
    delete this;
}

HRESULT EventReceiver::ReadFrame(qz::FrameHeader* header, const BYTE** pixels, UINT32* pixelBytes,
                                 HANDLE abortEvent, DWORD mutexWaitMs) noexcept {
    if (header == nullptr || pixels == nullptr || pixelBytes == nullptr) return E_POINTER;
    qz::FrameView view{};
    if (!ChannelOpen()) {
        // The stream goes on in black; the opening is tried again now and then, within this
        // read's own bound for the mutex, so the camera works once the obstacle is gone. The read
        // that opens it hands out black too (the section has just been given the initial frame):
        // a read waits for the mutex once at most.
        const ULONGLONG now = GetTickCount64();
        if (m_reopen.Due(now)) {
            m_reopen.Attempted(now);
            static_cast<void>(OpenMissing(mutexWaitMs, abortEvent));
        }
        view = qz::ViewOfCopy(nullptr, 0);
        *header = view.header;
        *pixels = view.pixels;
        *pixelBytes = view.pixelBytes;
        return S_OK;
    }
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
