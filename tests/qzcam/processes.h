// The programs the qzcam tests run beside themselves: qzcam relay (stopped through its stop
// event) and a program fed through a pipe on its standard input (qzfeed raw), and the bounded
// poll they all wait with.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "tests/support/owners.h"

namespace qz_test {

// Generous: two loaded cores under Wine. Nothing waits this long when things work.
inline constexpr DWORD kProcessBoundMs = 15000;

// Polls `done` until it holds or the bound passes; true if it held.
inline bool Eventually(const std::function<bool()>& done, DWORD boundMs = kProcessBoundMs) {
    const ULONGLONG end = GetTickCount64() + boundMs;
    while (!done()) {
        if (GetTickCount64() > end) return false;
        Sleep(10);
    }
    return true;
}

// Starts `command`; with `input`, its standard input is a pipe whose write end *input receives.
inline Handle StartProcess(std::wstring command, Handle* input = nullptr) {
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    Handle childInput;
    if (input != nullptr) {
        SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
        HANDLE readRaw = nullptr;
        HANDLE writeRaw = nullptr;
        if (!CreatePipe(&readRaw, &writeRaw, &inherit, 0)) {
            ADD_FAILURE() << "no pipe, error " << GetLastError();
            return Handle();
        }
        childInput.reset(readRaw);
        input->reset(writeRaw);
        SetHandleInformation(input->get(), HANDLE_FLAG_INHERIT, 0);
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = childInput.get();
        startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
        startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    }
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, input != nullptr, 0, nullptr,
                        nullptr, &startup, &info)) {
        ADD_FAILURE() << "cannot start " << std::string(command.begin(), command.end())
                      << ", error " << GetLastError();
        return Handle();
    }
    Handle thread(info.hThread);
    return Handle(info.hProcess);
}

// The exit code of a process that must end within the bound (terminated and -1 if it does not).
inline DWORD ExitCodeOf(const Handle& process) {
    if (!process) return DWORD(-1);
    if (WaitForSingleObject(process.get(), kProcessBoundMs) != WAIT_OBJECT_0) {
        ADD_FAILURE() << "a process did not end";
        TerminateProcess(process.get(), 99);
        WaitForSingleObject(process.get(), kProcessBoundMs);
        return DWORD(-1);
    }
    DWORD code = DWORD(-1);
    GetExitCodeProcess(process.get(), &code);
    return code;
}

// qzcam relay; stopped through its stop event, and checked to end promptly and cleanly.
class RelayProcess {
  public:
    explicit RelayProcess(const wchar_t* qzcam)
        : m_process(StartProcess(L"\"" + std::wstring(qzcam) + L"\" relay")) {}
    RelayProcess(const RelayProcess&) = delete;
    RelayProcess& operator=(const RelayProcess&) = delete;
    ~RelayProcess() {
        if (m_process) Stop();
    }

    // Sets the stop event; answers the relay's exit code (it must end within the bound).
    DWORD Stop() {
        Handle stop(CreateEventW(nullptr, TRUE, FALSE, L"QZOrvenak_RelayStop"));
        SetEvent(stop.get());
        const DWORD code = ExitCodeOf(m_process);
        m_process.reset();
        ResetEvent(stop.get());
        return code;
    }
    bool Running() const { return WaitForSingleObject(m_process.get(), 0) == WAIT_TIMEOUT; }

  private:
    Handle m_process;
};

}  // namespace qz_test
