/*
 * Finds a helper executable through this process's own command line, starts it and turns its end
 * into an exit code. A path flows from WriterPath into StartWriter's quoted command line,
 * StartProcess retries one transient error, and the resulting handle goes to WaitWriter, which
 * needs it open until the process ends.
 */
#include "tests/support/test_writer.h"

// After windows.h, which it needs.
#include <shellapi.h>

#include <gtest/gtest.h>

#include <cstdio>

namespace qz_test {

std::wstring WriterPath() {
    int argc = 0;
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    std::wstring path;
    if (argv != nullptr && argc > 1) path = argv[argc - 1];
    LocalFree(argv);
    // A leading slash marks a Unix path: "/tmp/w.exe" becomes "Z:\tmp\w.exe". Other paths, and an
    // empty one, pass through unchanged.
    if (!path.empty() && path[0] == L'/') {
        for (auto& ch : path) {
            if (ch == L'/') ch = L'\\';
        }
        path = L"Z:" + path;
    }
    return path;
}

bool StartProcess(std::wstring command, BOOL inheritHandles, STARTUPINFOW* startup,
                  PROCESS_INFORMATION* info) {
    constexpr int kAttempts = 3;
    for (int attempt = 1;; ++attempt) {
        // CreateProcessW may write into the command line: each attempt gets the original.
        std::wstring line = command;
        if (CreateProcessW(nullptr, line.data(), nullptr, nullptr, inheritHandles, 0, nullptr,
                           nullptr, startup, info)) {
            return true;
        }
        const DWORD error = GetLastError();
        if (error != ERROR_INTERNAL_ERROR || attempt == kAttempts) {
            SetLastError(error);
            return false;
        }
        std::fprintf(stderr, "a helper process did not start (error %lu), starting it again\n",
                     error);
        // The pause grows with the attempt: 250 ms after the first, 500 ms after the second; the
        // third returns above.
        Sleep(DWORD(250 * attempt));
    }
}

Handle StartWriter(const std::wstring& args) {
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!StartProcess(L"\"" + WriterPath() + L"\" " + args, FALSE, &startup, &info)) {
        ADD_FAILURE() << "cannot start the test writer, error " << GetLastError();
        return Handle();
    }
    const Handle thread(info.hThread);  // not needed: the process handle tells when it ends
    return Handle(info.hProcess);
}

DWORD WaitWriter(const Handle& process, DWORD boundMs) {
    // StartWriter has already recorded the failure, so none is added here.
    if (!process) return DWORD(-1);
    if (WaitForSingleObject(process.get(), boundMs) != WAIT_OBJECT_0) {
        ADD_FAILURE() << "the test writer did not end in time";
        TerminateProcess(process.get(), 99);
        // Termination is asynchronous, so this waits again, for at most boundMs, to let the
        // process go before the test continues. The 99 is not passed on to the caller.
        WaitForSingleObject(process.get(), boundMs);
        return DWORD(-1);
    }
    DWORD code = 0;
    GetExitCodeProcess(process.get(), &code);
    return code;
}

DWORD RunWriter(const std::wstring& args, DWORD boundMs) {
    return WaitWriter(StartWriter(args), boundMs);
}

}  // namespace qz_test
