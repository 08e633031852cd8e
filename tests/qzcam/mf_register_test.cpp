// qzcam mf install / remove / status under Wine: against Wine's own lack of mfsensorgroup.dll,
// against a DLL of that name without MFCreateVirtualCamera, and against the recording stand-in
// (sensorgroup_standin.cpp), found through the DLL search path. The stand-in's log shows what
// qzcam passed; its Start activates whatever is registered under the source's CLSID.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "mf/mf_ids.h"
#include "tests/support/owners.h"

// Two steps are needed because ## does not expand its operand: QZ_WIDEN first turns QZ_QZCAM_EXE
// into its string literal, then QZ_WIDEN2 puts the L before it. Used directly,
// QZ_WIDEN2(QZ_QZCAM_EXE) would give the identifier LQZ_QZCAM_EXE.
#define QZ_WIDEN2(x) L##x
#define QZ_WIDEN(x) QZ_WIDEN2(x)

namespace {

using qz_test::Handle;

constexpr DWORD kBoundMs = 30000;

// Folder looks for backslashes alone, so the compiled-in paths pass through here first.
std::wstring Windows(std::wstring path) {
    for (auto& ch : path) {
        if (ch == L'/') ch = L'\\';
    }
    return path;
}

// The part before the last backslash, without it: C:\build\a.dll gives C:\build. A path with no
// backslash comes back whole.
std::wstring Folder(const std::wstring& file) {
    return file.substr(0, file.find_last_of(L'\\'));
}

const std::wstring kQzcam = Windows(QZ_WIDEN(QZ_QZCAM_EXE));
const std::wstring kStandinDll = Windows(QZ_WIDEN(QZ_STANDIN_DLL));
const std::wstring kNoExportDll = Windows(QZ_WIDEN(QZ_NOEXPORT_DLL));

struct Outcome {
    // Stays at -1 when qzcam does not start or does not end, so such a run matches none of the
    // exit codes the tests expect.
    DWORD code = DWORD(-1);
    std::string output;  // stdout and stderr together, without carriage returns
};

// Runs qzcam with `args`, with `dllFolder` (may be empty) first on the DLL search path.
Outcome Qzcam(const std::wstring& args, const std::wstring& dllFolder = L"") {
    Outcome run;
    // 32768 characters is the most an environment variable can hold, so the old PATH fits whole
    // and can be put back.
    wchar_t oldPath[32768] = {};
    GetEnvironmentVariableW(L"PATH", oldPath, 32768);
    if (!dllFolder.empty()) {
        // CreateProcessW below gets no environment block, so qzcam inherits this process's
        // variables as they are at that moment. The folder therefore has to be on PATH before the
        // start.
        SetEnvironmentVariableW(L"PATH", (dllFolder + L";" + oldPath).c_str());
    }
    // The output goes to a file, not a pipe: a process that qzcam's COM start-up makes Wine
    // launch (its service host) may inherit the handle and outlive qzcam, and a pipe would then
    // never report its end.
    wchar_t temp[MAX_PATH] = {};
    GetTempPathW(MAX_PATH, temp);
    const std::wstring outputPath = std::wstring(temp) + L"qzcam_mf_output.txt";
    SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
    // Sharing matters because a process that outlives qzcam may still hold the inherited handle:
    // the file must stay readable below, and the next run must be able to create it again.
    Handle output(CreateFileW(outputPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              &inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_TEMPORARY, nullptr));
    // CreateFileW reports failure with INVALID_HANDLE_VALUE, not null; it is released so that the
    // owner does not close a value that is no handle of ours.
    if (output.get() == INVALID_HANDLE_VALUE) {
        (void)output.release();
        ADD_FAILURE() << "no output file";
        return run;
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    // Both streams use one handle and so one file position: their text lands in the order written
    // and neither overwrites the other.
    startup.hStdOutput = output.get();
    startup.hStdError = output.get();
    startup.hStdInput = nullptr;
    // CreateProcessW may write into the command line, so it needs a buffer of its own; the quotes
    // keep a path with spaces one argument.
    std::wstring command = L"\"" + kQzcam + L"\" " + args;
    PROCESS_INFORMATION info{};
    const BOOL started = CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                        nullptr, &startup, &info);
    SetEnvironmentVariableW(L"PATH", oldPath);
    output.reset();
    if (!started) {
        ADD_FAILURE() << "cannot start qzcam, error " << GetLastError();
        return run;
    }
    Handle thread(info.hThread);
    Handle process(info.hProcess);
    if (WaitForSingleObject(process.get(), kBoundMs) != WAIT_OBJECT_0) {
        ADD_FAILURE() << "qzcam did not end";
        TerminateProcess(process.get(), 99);
        return run;
    }
    std::ifstream file(outputPath.c_str(), std::ios::binary);
    // Read in binary, so that "\r\n" arrives as it was written and becomes "\n" here.
    for (char ch; file.get(ch);) {
        if (ch != '\r') run.output += ch;
    }
    GetExitCodeProcess(process.get(), &run.code);
    return run;
}

// Counts line ends, not lines: "a\nb" gives 1. A result of 1 for qzcam's message thus also means
// that it ends its line.
int Lines(const std::string& text) {
    int n = 0;
    for (char ch : text) n += ch == '\n';
    return n;
}

std::wstring SourceKey() {
    return std::wstring(L"Software\\Classes\\CLSID\\") + qz::kMediaSourceClsidString;
}

// Gives each test a clean start in state that outlives a process: the class key under
// HKEY_LOCAL_MACHINE, the log files in the temp folder and the variables qzcam inherits. The names
// are fixed, so two of these tests must not run at the same time, and the process needs the right
// to write the machine's registry.
class MfRegisterTest : public ::testing::Test {
  protected:
    void SetUp() override {
        wchar_t temp[MAX_PATH] = {};
        GetTempPathW(MAX_PATH, temp);
        m_log = std::wstring(temp) + L"qzcam_standin.log";
        for (const wchar_t* suffix : {L"", L".user", L".all"}) _wremove((m_log + suffix).c_str());
        SetEnvironmentVariableW(L"QZ_STANDIN_LOG", m_log.c_str());
        // A null value deletes the variable, so a refusal asked for by one test does not reach the
        // next.
        SetEnvironmentVariableW(L"QZ_STANDIN_CREATE_HR", nullptr);
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, SourceKey().c_str());
    }
    void TearDown() override {
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, SourceKey().c_str());
        SetEnvironmentVariableW(L"QZ_STANDIN_LOG", nullptr);
        SetEnvironmentVariableW(L"QZ_STANDIN_CREATE_HR", nullptr);
        for (const wchar_t* suffix : {L"", L".user", L".all"}) _wremove((m_log + suffix).c_str());
    }

    // Registers the stand-in's do-nothing media source under the source's CLSID, for the
    // machine, as DllRegisterServer registers the real one.
    void RegisterNullSource() {
        // A failed ASSERT leaves only this function; the calling test goes on.
        CRegKey server;
        ASSERT_EQ(server.Create(HKEY_LOCAL_MACHINE, (SourceKey() + L"\\InprocServer32").c_str()),
                  ERROR_SUCCESS);
        // The size is in bytes and counts the terminating null, as REG_SZ data requires;
        // sizeof(both) below includes it too.
        ASSERT_EQ(server.SetValue(nullptr, REG_SZ, kStandinDll.c_str(),
                                  ULONG((kStandinDll.size() + 1) * sizeof(wchar_t))),
                  ERROR_SUCCESS);
        const wchar_t both[] = L"Both";
        ASSERT_EQ(server.SetValue(L"ThreadingModel", REG_SZ, both, sizeof(both)), ERROR_SUCCESS);
    }

    std::string Log() const {
        std::ifstream file(m_log.c_str());
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }
    void ClearLog() const { _wremove(m_log.c_str()); }

    std::wstring m_log;
};

// The line expected for one creation of the camera. Only the access differs: 0 for the current
// user, 1 with --all-users.
std::string CreateLine(int access) {
    char line[256];
    std::snprintf(line, sizeof line,
                  "create type=0 lifetime=1 access=%d name=Lingavox Subtitles source=%ls "
                  "categories=null count=0\n",
                  access, qz::kMediaSourceClsidString);
    return line;
}

// Wine has no mfsensorgroup.dll: one line that names it and Windows 11, and a failure, for
// every verb.
TEST_F(MfRegisterTest, WithoutTheDllEveryVerbSaysWhatIsMissing) {
    for (const wchar_t* args :
         {L"mf install", L"mf install --all-users", L"mf remove", L"mf status"}) {
        SCOPED_TRACE(testing::Message() << args);
        const Outcome run = Qzcam(args);
        EXPECT_EQ(run.code, 2u);
        EXPECT_EQ(Lines(run.output), 1) << run.output;
        EXPECT_NE(run.output.find("mfsensorgroup.dll is missing"), std::string::npos) << run.output;
        EXPECT_NE(run.output.find("Windows 11"), std::string::npos) << run.output;
    }
}

// The exit code is the same as for a missing DLL; only the message tells the two apart.
TEST_F(MfRegisterTest, ADllWithoutTheExportIsNamedAsSuch) {
    const Outcome run = Qzcam(L"mf install", Folder(kNoExportDll));
    EXPECT_EQ(run.code, 2u);
    EXPECT_EQ(Lines(run.output), 1) << run.output;
    EXPECT_NE(run.output.find("no MFCreateVirtualCamera"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("Windows 11"), std::string::npos) << run.output;
}

TEST_F(MfRegisterTest, InstallStatusRemovePassTheDocumentedArguments) {
    // Without this class, install stops with code 5 before it creates anything.
    RegisterNullSource();
    const std::wstring dlls = Folder(kStandinDll);

    Outcome run = Qzcam(L"mf install", dlls);
    EXPECT_EQ(run.code, 0u) << run.output;
    // The whole log is compared, so an additional call, such as a remove before the release, would
    // fail here.
    EXPECT_EQ(Log(), CreateLine(0) +
                         "start callback=null activate=0x00000000 mediasource=0x00000000\n"
                         "release\n");

    ClearLog();
    run = Qzcam(L"mf status", dlls);
    // One registration of the two is enough for 0; with neither, status answers 2, as at the end
    // of this test.
    EXPECT_EQ(run.code, 0u) << run.output;
    EXPECT_NE(run.output.find("for the current user: \\\\?\\SWD#VCAMDEVAPI#standin"),
              std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("for all users: not registered"), std::string::npos) << run.output;
    // Status creates a camera object for each access in turn, user first, and asks for its link
    // without starting it.
    EXPECT_EQ(Log(), CreateLine(0) + "query symbolic-link\nrelease\n" + CreateLine(1) +
                         "query symbolic-link\nrelease\n");

    ClearLog();
    run = Qzcam(L"mf install --all-users", dlls);
    EXPECT_EQ(run.code, 0u) << run.output;
    // rfind from position 0 is a starts-with check: only the first line is compared.
    EXPECT_EQ(Log().rfind(CreateLine(1), 0), 0u) << Log();

    ClearLog();
    run = Qzcam(L"mf remove", dlls);
    EXPECT_EQ(run.code, 0u) << run.output;
    // Compared before the next run, because the log is not cleared in between.
    EXPECT_EQ(Log(), CreateLine(0) + "remove\nrelease\n");
    run = Qzcam(L"mf remove --all-users", dlls);
    EXPECT_EQ(run.code, 0u) << run.output;

    run = Qzcam(L"mf status", dlls);
    EXPECT_EQ(run.code, 2u) << run.output;  // nothing registered any more
}

TEST_F(MfRegisterTest, InstallRefusesWithoutTheMediaSourceClass) {
    // SetUp has deleted the class key and this test does not register it again.
    const Outcome run = Qzcam(L"mf install", Folder(kStandinDll));
    EXPECT_EQ(run.code, 5u);
    EXPECT_NE(run.output.find("is not registered for the machine"), std::string::npos)
        << run.output;
    EXPECT_EQ(Log(), "");  // nothing was registered half-way
}

TEST_F(MfRegisterTest, StartThatCannotActivateTheSourceIsReported) {
    // The class key exists but names no loadable server: what Frame Server would meet.
    CRegKey server;
    // The key alone satisfies the check that the previous test fails, so install gets as far as
    // Start; the code is 5 in both cases and the message tells them apart.
    ASSERT_EQ(server.Create(HKEY_LOCAL_MACHINE, (SourceKey() + L"\\InprocServer32").c_str()),
              ERROR_SUCCESS);
    const wchar_t missing[] = L"C:\\nowhere\\QZCapture.dll";
    ASSERT_EQ(server.SetValue(nullptr, REG_SZ, missing, sizeof(missing)), ERROR_SUCCESS);
    const Outcome run = Qzcam(L"mf install", Folder(kStandinDll));
    EXPECT_EQ(run.code, 5u);
    EXPECT_NE(run.output.find("starting the virtual camera failed"), std::string::npos)
        << run.output;
}

TEST_F(MfRegisterTest, RefusalsOfTheApiAreReportedWithTheirCode) {
    RegisterNullSource();
    // The value is an HRESULT in hexadecimal, here E_ACCESSDENIED.
    SetEnvironmentVariableW(L"QZ_STANDIN_CREATE_HR", L"80070005");
    Outcome run = Qzcam(L"mf install --all-users", Folder(kStandinDll));
    EXPECT_EQ(run.code, 5u);
    EXPECT_NE(run.output.find("MFCreateVirtualCamera failed (0x80070005): all users needs an "
                              "administrator"),
              std::string::npos)
        << run.output;
    run = Qzcam(L"mf remove", Folder(kStandinDll));
    EXPECT_EQ(run.code, 5u);
    EXPECT_NE(run.output.find("MFCreateVirtualCamera failed (0x80070005)"), std::string::npos);
}

TEST(MfIds, ClsidStringNamesTheRegisteredSourceClass) {
    wchar_t text[40] = {};
    // 39 is the 38 characters of a GUID in braces plus the terminating null. SourceKey is built
    // from the string, so it must agree with the binary form.
    ASSERT_EQ(StringFromGUID2(qz::kMediaSourceClsid, text, 40), 39);
    EXPECT_STREQ(text, qz::kMediaSourceClsidString);
}

TEST_F(MfRegisterTest, UsageErrorsExitWithOne) {
    for (const wchar_t* args : {L"", L"mf", L"mf install --all", L"mf status --all-users",
                                L"mf install --all-users extra", L"relay now", L"nonsense"}) {
        SCOPED_TRACE(testing::Message() << args);
        EXPECT_EQ(Qzcam(args).code, 1u);
    }
}

}  // namespace
