#include "dshow_base/thread.h"

#include <objbase.h>

#include "win32/errors.h"

namespace {

// Any address inside this module names it to GetModuleHandleExW.
const char kModuleAnchor = 0;

}  // namespace

CAMThread::CAMThread(HRESULT* phr) noexcept {
    m_EventSend.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    m_EventComplete.reset(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    if ((!m_EventSend || !m_EventComplete) && phr != nullptr) {
        *phr = qz::LastErrorHResult();
    }
}

CAMThread::~CAMThread() {
    if (m_hThread && IsCurrentThread()) {
        // Destroyed from inside one of the worker's own calls out: it cannot be waited for, so
        // it is told to leave the object alone and ends by itself.
        if (m_pDestroyed != nullptr) *m_pDestroyed = true;
        m_hThread.reset();
    } else {
        Close();
    }
    // The two events go with their owners, after the thread.
}

DWORD WINAPI CAMThread::InitialThreadProc(LPVOID pv) {
    auto* self = static_cast<CAMThread*>(pv);
    // The object may go while this thread still runs our code (see thread.h); the module must
    // stay loaded until the thread has left it.
    HMODULE module = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                            reinterpret_cast<LPCWSTR>(&kModuleAnchor), &module)) {
        module = nullptr;
    }
    bool destroyed = false;
    self->m_ThreadId.store(GetCurrentThreadId(), std::memory_order_release);
    self->m_pDestroyed = &destroyed;
    // Downstream pins are COM objects; the streaming thread calls them from the MTA.
    const HRESULT hrCo = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    const DWORD result = self->ThreadProc();
    if (!destroyed) self->m_pDestroyed = nullptr;
    if (SUCCEEDED(hrCo)) CoUninitialize();
    if (module != nullptr) FreeLibraryAndExitThread(module, result);
    return result;
}

BOOL CAMThread::Create() noexcept {
    CAutoLock lock(&m_AccessLock);
    if (ThreadExists() || !m_EventSend || !m_EventComplete) return FALSE;
    ResetEvent(m_EventSend.get());
    DWORD threadId = 0;
    m_hThread.reset(CreateThread(nullptr, 0, &CAMThread::InitialThreadProc, this, 0, &threadId));
    if (m_hThread) m_ThreadId.store(threadId, std::memory_order_release);
    return m_hThread ? TRUE : FALSE;
}

bool CAMThread::IsCurrentThread() const noexcept {
    return m_ThreadId.load(std::memory_order_acquire) == GetCurrentThreadId();
}

HRESULT CAMThread::CallWorker(DWORD dwParam) noexcept {
    // The worker only answers between its own calls: asking it from inside one never returns.
    if (IsCurrentThread()) return E_FAIL;
    CAutoLock lock(&m_AccessLock);
    if (!ThreadExists()) return E_FAIL;
    m_dwParam = dwParam;
    SetEvent(m_EventSend.get());
    // A worker that ends without replying must not leave us waiting for ever.
    HANDLE handles[2] = {m_EventComplete.get(), m_hThread.get()};
    const DWORD w = WaitForMultipleObjects(2, handles, FALSE, INFINITE);
    if (w != WAIT_OBJECT_0) {
        ResetEvent(m_EventSend.get());
        return E_FAIL;
    }
    return m_hrReply;
}

void CAMThread::Reply(HRESULT hr) noexcept {
    m_hrReply = hr;
    SetEvent(m_EventComplete.get());
}

DWORD CAMThread::GetRequest() noexcept {
    WaitForSingleObject(m_EventSend.get(), INFINITE);
    // Only one request is outstanding (CallWorker holds m_AccessLock until the reply), so
    // resetting here cannot lose a later one.
    ResetEvent(m_EventSend.get());
    return m_dwParam;
}

bool CAMThread::CheckRequest() noexcept {
    return WaitForSingleObject(m_EventSend.get(), 0) == WAIT_OBJECT_0;
}

void CAMThread::Close() noexcept {
    if (!m_hThread || IsCurrentThread()) return;
    WaitForSingleObject(m_hThread.get(), INFINITE);
    m_hThread.reset();
    // Only now: while the handle was open, the id could not name another thread.
    m_ThreadId.store(0, std::memory_order_release);
}
