#include "dshow_base/thread.h"

#include <objbase.h>

CAMThread::CAMThread(HRESULT* phr) noexcept {
    m_EventSend = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    m_EventComplete = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if ((m_EventSend == nullptr || m_EventComplete == nullptr) && phr != nullptr) {
        *phr = HRESULT_FROM_WIN32(GetLastError());
        if (SUCCEEDED(*phr)) *phr = E_OUTOFMEMORY;
    }
}

CAMThread::~CAMThread() {
    Close();
    if (m_EventSend != nullptr) CloseHandle(m_EventSend);
    if (m_EventComplete != nullptr) CloseHandle(m_EventComplete);
}

DWORD WINAPI CAMThread::InitialThreadProc(LPVOID pv) {
    // Downstream pins are COM objects; the streaming thread calls them from the MTA.
    const HRESULT hrCo = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    DWORD result = static_cast<CAMThread*>(pv)->ThreadProc();
    if (SUCCEEDED(hrCo)) CoUninitialize();
    return result;
}

BOOL CAMThread::Create() noexcept {
    CAutoLock lock(&m_AccessLock);
    if (ThreadExists() || m_EventSend == nullptr || m_EventComplete == nullptr) return FALSE;
    ResetEvent(m_EventSend);
    DWORD threadId = 0;
    m_hThread = CreateThread(nullptr, 0, &CAMThread::InitialThreadProc, this, 0, &threadId);
    return m_hThread != nullptr;
}

DWORD CAMThread::CallWorker(DWORD dwParam) noexcept {
    CAutoLock lock(&m_AccessLock);
    if (!ThreadExists()) return static_cast<DWORD>(E_FAIL);
    m_dwParam = dwParam;
    SetEvent(m_EventSend);
    // A worker that ends without replying must not leave us waiting for ever.
    HANDLE handles[2] = {m_EventComplete, m_hThread};
    const DWORD w = WaitForMultipleObjects(2, handles, FALSE, INFINITE);
    if (w != WAIT_OBJECT_0) {
        ResetEvent(m_EventSend);
        return static_cast<DWORD>(E_FAIL);
    }
    return m_dwReturnVal;
}

void CAMThread::Reply(DWORD dw) noexcept {
    m_dwReturnVal = dw;
    SetEvent(m_EventComplete);
}

DWORD CAMThread::GetRequest() noexcept {
    WaitForSingleObject(m_EventSend, INFINITE);
    // Only one request is outstanding (CallWorker holds m_AccessLock until the reply), so
    // resetting here cannot lose a later one.
    ResetEvent(m_EventSend);
    return m_dwParam;
}

BOOL CAMThread::CheckRequest(DWORD* pParam) noexcept {
    if (WaitForSingleObject(m_EventSend, 0) != WAIT_OBJECT_0) return FALSE;
    if (pParam != nullptr) *pParam = m_dwParam;
    return TRUE;
}

void CAMThread::Close() noexcept {
    HANDLE hThread = m_hThread;
    if (hThread == nullptr) return;
    WaitForSingleObject(hThread, INFINITE);
    CloseHandle(hThread);
    m_hThread = nullptr;
}
