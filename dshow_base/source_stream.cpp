#include "dshow_base/source_stream.h"

#include "dshow_base/source.h"

CSourceStream::CSourceStream(LPCTSTR pObjectName, HRESULT* phr, CSource* pms,
                             LPCWSTR pName) noexcept
    : CAMThread(phr),
      CBaseOutputPin(pObjectName, pms, pms->pStateLock(), phr, pName),
      m_pFilter(pms) {
    m_hStopEvent.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!m_hStopEvent && phr != nullptr) *phr = E_OUTOFMEMORY;
    const HRESULT hr = pms->AddPin(this);
    if (FAILED(hr) && phr != nullptr) *phr = hr;
}

CSourceStream::~CSourceStream() {
    RequestStop();
    StopThread();
    m_pFilter->RemovePin(this);
}

HRESULT CSourceStream::GetMediaType(int iPosition, CMediaType* pMediaType) {
    CAutoLock lock(m_pFilter->pStateLock());
    if (iPosition < 0) return E_INVALIDARG;
    if (iPosition > 0) return VFW_S_NO_MORE_ITEMS;
    return GetMediaType(pMediaType);
}

HRESULT CSourceStream::CheckMediaType(const CMediaType* pMediaType) {
    if (pMediaType == nullptr) return E_POINTER;
    CAutoLock lock(m_pFilter->pStateLock());
    CMediaType offered;
    GetMediaType(&offered);
    return offered == *pMediaType ? S_OK : E_FAIL;
}

void CSourceStream::RequestStop() noexcept {
    m_stopRequested.store(true, std::memory_order_release);
    if (m_hStopEvent) SetEvent(m_hStopEvent.get());
}

void CSourceStream::ClearStopRequest() noexcept {
    m_stopRequested.store(false, std::memory_order_release);
    if (m_hStopEvent) ResetEvent(m_hStopEvent.get());
}

HRESULT CSourceStream::Active() {
    CAutoLock lock(m_pFilter->pStateLock());
    if (!IsConnected()) return S_OK;
    if (ThreadExists()) return S_FALSE;
    HRESULT hr = CBaseOutputPin::Active();
    if (FAILED(hr)) return hr;
    ClearStopRequest();
    if (!Create()) {
        CBaseOutputPin::Inactive();
        return E_FAIL;
    }
    hr = CallWorker(CMD_PAUSE);
    if (FAILED(hr)) {
        StopThread();
        CBaseOutputPin::Inactive();
        return hr;
    }
    return S_OK;
}

HRESULT CSourceStream::Inactive() {
    // Before any wait for the thread: the request makes FillBuffer's lock give up, the decommit
    // releases a GetBuffer that waits for a free sample. The connection cannot change here: the
    // filter is not stopped until this returns.
    RequestStop();
    HRESULT hr = S_OK;
    if (IsConnected()) hr = CBaseOutputPin::Inactive();
    StopThread();
    return hr;
}

void CSourceStream::StopThread() noexcept {
    if (!ThreadExists()) {
        ClearStopRequest();
        return;
    }
    RequestStop();
    if (m_pAllocator) m_pAllocator->Decommit();
    if (IsCurrentThread()) {
        // Called from inside one of this thread's calls out: it cannot wait for itself. The
        // request stays raised, so the loop ends as soon as the call returns.
        m_exitWhenIdle = true;
        return;
    }
    CallWorker(CMD_STOP);
    CallWorker(CMD_EXIT);
    Close();
    ClearStopRequest();
}

DWORD CSourceStream::ThreadProc() {
    // Once raised, the object is gone: nothing below may touch a member (thread.h).
    const bool* destroyed = DestroyedFlag();
    m_exitWhenIdle = false;
    Phase phase = Phase::Idle;
    for (;;) {
        if (*destroyed || m_exitWhenIdle) return 0;
        const DWORD cmd = GetRequest();
        switch (cmd) {
            case CMD_EXIT:
                Reply(S_OK);
                return 0;
            case CMD_STOP:
                phase = Phase::Idle;
                Reply(S_OK);
                break;
            case CMD_PAUSE:
                Reply(S_OK);
                phase = Produce(phase);
                if (*destroyed) return 0;
                break;
            default:
                Reply(E_NOTIMPL);
                break;
        }
    }
}

CSourceStream::Phase CSourceStream::Produce(Phase phase) {
    const bool* destroyed = DestroyedFlag();
    if (phase == Phase::Ended) return phase;
    if (phase == Phase::Idle) {
        const HRESULT hr = OnThreadStartPlay();
        if (FAILED(hr)) {
            if (!StopRequested()) {
                DeliverEndOfStream();
                if (*destroyed) return Phase::Ended;
                m_pFilter->NotifyEvent(EC_ERRORABORT, hr, 0);
            }
            return Phase::Ended;
        }
    }
    // S_FALSE: interrupted by a command or a stop request, production may go on.
    const HRESULT hr = DoBufferProcessingLoop();
    if (*destroyed) return Phase::Ended;
    return hr == S_FALSE ? Phase::Producing : Phase::Ended;
}

HRESULT CSourceStream::DoBufferProcessingLoop() {
    // Tested after every call out: a downstream may drop the filter's last reference in it.
    const bool* destroyed = DestroyedFlag();
    for (;;) {
        if (StopRequested() || CheckRequest()) return S_FALSE;

        // Released at each way on explicitly: before the end-of-stream, the event, the return.
        qz::ComPtr<IMediaSample> sample;
        HRESULT hr = GetDeliveryBuffer(sample.put());
        if (FAILED(hr) || !sample || *destroyed) {
            sample.reset();
            if (*destroyed) return S_FALSE;
            // Try again in 1 ms, at once on a stop request or a command.
            HANDLE wake[2] = {m_hStopEvent.get(), GetRequestHandle()};
            WaitForMultipleObjects(2, wake, FALSE, 1);
            continue;
        }

        hr = FillBuffer(sample.get());
        if (*destroyed) {
            sample.reset();
            return S_FALSE;
        }
        if (hr == S_FALSE || FAILED(hr)) {
            sample.reset();
            return EndAfterFill(hr);
        }

        hr = Deliver(sample.get());
        sample.reset();
        if (*destroyed) return S_FALSE;
        // A downstream that refuses (or is stopping) ends production without end-of-stream.
        if (hr != S_OK) return S_OK;
    }
}

HRESULT CSourceStream::EndAfterFill(HRESULT hrFill) {
    const bool* destroyed = DestroyedFlag();
    // A FillBuffer that gave up for a stop is no error of the stream.
    if (StopRequested() || CheckRequest()) return S_FALSE;
    DeliverEndOfStream();
    if (hrFill == S_FALSE) return S_OK;
    if (*destroyed) return S_FALSE;
    m_pFilter->NotifyEvent(EC_ERRORABORT, hrFill, 0);
    return hrFill;
}
