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

// CreateProcessW for a helper process of a test (the writer, qzfeed, a second test process).
// Under load Wine now and then answers a start with ERROR_INTERNAL_ERROR (1359), typically right
// after the previous helper ended: the wineserver saw the new Unix process go away before its
// first thread had signed in, so none of the helper's code ran and nothing of it is left. Such a
// start is made again, up to three times in all, after a short pause; any other failure, or a
// third 1359, is answered at once (false, with the error in GetLastError).
bool StartProcess(std::wstring command, BOOL inheritHandles, STARTUPINFOW* startup,
                  PROCESS_INFORMATION* info);

// Starts the writer with `args`; no handle, and a failure added to the test, if it cannot start.
Handle StartWriter(const std::wstring& args);

// The writer's exit code once it has ended. One that outlives `boundMs` is a failure of the
// test: it is terminated and DWORD(-1) answered, as for no process at all.
DWORD WaitWriter(const Handle& process, DWORD boundMs);

// StartWriter and WaitWriter in one.
DWORD RunWriter(const std::wstring& args, DWORD boundMs);

}  // namespace qz_test
