// qzcam: what a user or a support desk runs first about the Lingavox Subtitles camera. A thin
// dispatcher: each command lives in a file of its own (commands.h).
#include <windows.h>

#include <shellapi.h>

#include <cstdio>
#include <cwchar>

#include "tools/qzcam/commands.h"

namespace {

struct Command {
    const wchar_t* name;
    int (*run)(const qzcam::Args&);
    const char* usage;
};

// main runs the entry whose name matches exactly, case included, and Usage prints the entries in
// this order.
const Command kCommands[] = {
    {L"status", qzcam::Status,
     "status                what is installed, and whether a companion writes"},
    {L"check", qzcam::Check, "check [--seconds N]   stream from the camera as an application does"},
    {L"relay", qzcam::RelayCommand,
     "relay                 forward the companion's frames to the Windows 11 virtual camera"},
    {L"mf", qzcam::MfCommand,
     "mf install|remove [--all-users] | mf status    the Windows 11 virtual camera"},
};

int Usage() {
    std::printf("usage: qzcam COMMAND [options]    (this is the %d-bit qzcam)\n", qzcam::kBits);
    for (const Command& c : kCommands) std::printf("  qzcam %s\n", c.usage);
    std::printf(
        "exit codes: 0 all is well, 1 usage, 2 not installed for %d-bit programs (mf: the\n"
        "            virtual camera is not registered or not available here), 3 no picture,\n"
        "            4 (check) no stream, 5 a step failed (mf install/remove, relay)\n",
        qzcam::kBits);
    return qzcam::kUsage;
}

}  // namespace

int main() {
    int argc = 0;
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    qzcam::Args args;
    // Index 0 is the program and 1 the command, so options start at 2: "qzcam mf install
    // --all-users" passes {install, --all-users}.
    for (int i = 2; argv != nullptr && i < argc; ++i) args.emplace_back(argv[i]);
    // Without a command, or if the command line could not be split, the name is empty, matches no
    // entry and ends in Usage with exit code 1.
    const std::wstring name = argv != nullptr && argc > 1 ? argv[1] : L"";
    // name and args hold copies by now, so the block can go before a command runs.
    LocalFree(argv);
    for (const Command& c : kCommands) {
        if (name == c.name) return c.run(args);
    }
    return Usage();
}
