// qzcam: the camera's tool for the user's session. Each command lives in a file of its own; this
// only dispatches.
#include <cstdio>
#include <cstring>

#include "tools/qzcam/commands.h"

namespace {

struct Command {
    const char* name;
    int (*run)(int argc, char** argv);
};

constexpr Command kCommands[] = {
    {"relay", RelayCommand},
    {"mf", MfCommand},
};

constexpr char kUsage[] =
    "usage: qzcam COMMAND\n"
    "  relay                      forward the companion's frames to the virtual camera\n"
    "  mf install [--all-users]   register the Windows 11 virtual camera\n"
    "  mf remove [--all-users]    remove it\n"
    "  mf status                  say whether it is registered\n";

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2) {
        for (const Command& command : kCommands) {
            if (std::strcmp(argv[1], command.name) == 0) return command.run(argc - 2, argv + 2);
        }
    }
    std::fputs(kUsage, stderr);
    return 2;
}
