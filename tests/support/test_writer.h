// The test writer (tools/test_writer) as the second process of a Windows test: ctest passes its
// path as the test program's last argument.
#pragma once

#include <windows.h>

#include <string>

#include "tests/support/owners.h"

namespace qz_test {

// The writer's path from the command line; a Unix path, as ctest gives it, turned into the
// Z:\ path through which Wine reaches it. Empty when no argument was passed.
std::wstring WriterPath();

// Starts the writer with `args`; no handle, and a failure added to the test, if it cannot start.
Handle StartWriter(const std::wstring& args);

// The writer's exit code once it has ended. One that outlives `boundMs` is a failure of the
// test: it is terminated and DWORD(-1) answered, as for no process at all.
DWORD WaitWriter(const Handle& process, DWORD boundMs);

// StartWriter and WaitWriter in one.
DWORD RunWriter(const std::wstring& args, DWORD boundMs);

}  // namespace qz_test
