#include "tests/support/test_writer.h"

// After windows.h, which it needs.
#include <shellapi.h>

#include <gtest/gtest.h>

namespace qz_test {

std::wstring WriterPath() {
    int argc = 0;
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    std::wstring path;
    if (argv != nullptr && argc > 1) path = argv[argc - 1];
    LocalFree(argv);
    if (!path.empty() && path[0] == L'/') {
        for (auto& ch : path) {
            if (ch == L'/') ch = L'\\';
        }
        path = L"Z:" + path;
    }
    return path;
}

Handle StartWriter(const std::wstring& args) {
    std::wstring command = L"\"" + WriterPath() + L"\" " + args;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &info)) {
        ADD_FAILURE() << "cannot start the test writer, error " << GetLastError();
        return Handle();
    }
    const Handle thread(info.hThread);  // not needed: the process handle tells when it ends
    return Handle(info.hProcess);
}

DWORD WaitWriter(const Handle& process, DWORD boundMs) {
    if (!process) return DWORD(-1);
    if (WaitForSingleObject(process.get(), boundMs) != WAIT_OBJECT_0) {
        ADD_FAILURE() << "the test writer did not end in time";
        TerminateProcess(process.get(), 99);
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
