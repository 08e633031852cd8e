// qzregdump: prints the registry keys of the camera's registration, one value a line, in this
// process's registry view (a 64-bit build sees the 64-bit view, a 32-bit one the 32-bit view).
//
//   qzregdump register DLL   registers DLL through its own DllRegisterServer, prints what that
//                            wrote, unregisters it again and checks that nothing is left; refuses
//                            when the camera is registered already
//   qzregdump replace DLL    the same over a registration that is there (an installed package's,
//                            which a test compares with the DLL's own), and removes it too
//   qzregdump show           prints what is there now (nothing when nothing is registered)
//
// Each line is ROOT TAB KEY TAB NAME TAB TYPE TAB DATA in UTF-8: ROOT is HKCR, HKLM or HKCU;
// NAME is empty for a key's default value; TYPE is sz (DATA the string), binary (DATA the bytes
// in upper-case hexadecimal), dword (DATA in decimal) or key (a key without values; NAME and
// DATA empty). Keys come in the order of the registration's own list, subkeys sorted by name,
// values sorted by name, so that two registrations print the same text exactly when they
// wrote the same thing. Exit status 0, or 1 with a message on stderr.
#include <windows.h>

#include <shellapi.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "server/registration.h"
#include "win32/owners.h"

namespace {

std::string Utf8(const std::wstring& text) {
    if (text.empty()) return {};
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                          nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), bytes,
                        nullptr, nullptr);
    return out;
}

const char* RootName(HKEY root) {
    if (root == HKEY_CLASSES_ROOT) return "HKCR";
    if (root == HKEY_LOCAL_MACHINE) return "HKLM";
    if (root == HKEY_CURRENT_USER) return "HKCU";
    return nullptr;
}

bool Fail(const char* what, const std::wstring& where, LONG rc) {
    std::fprintf(stderr, "qzregdump: %s %s: error %ld\n", what, Utf8(where).c_str(), rc);
    return false;
}

// Appends the lines of `path` and everything below it to `out`. Recursive: registration keys
// are a few levels deep.
bool Dump(  // NOLINT(misc-no-recursion)
    HKEY root, const std::wstring& path, std::string& out) {
    CRegKey key;
    LONG rc = key.Open(root, path.c_str(), KEY_READ);
    if (rc != ERROR_SUCCESS) return Fail("cannot open", path, rc);
    DWORD subkeys = 0, values = 0, longestName = 0, longestValue = 0, longestData = 0;
    rc = RegQueryInfoKeyW(key.Handle(), nullptr, nullptr, nullptr, &subkeys, &longestName, nullptr,
                          &values, &longestValue, &longestData, nullptr, nullptr);
    if (rc != ERROR_SUCCESS) return Fail("cannot query", path, rc);

    struct Value {
        std::wstring name;
        DWORD type;
        std::vector<BYTE> data;
    };
    std::vector<Value> read;
    for (DWORD i = 0; i < values; ++i) {
        std::wstring name(longestValue + 1, L'\0');
        std::vector<BYTE> data(longestData + 2);
        DWORD nameLength = longestValue + 1, bytes = longestData, type = 0;
        rc = RegEnumValueW(key.Handle(), i, name.data(), &nameLength, nullptr, &type, data.data(),
                           &bytes);
        if (rc != ERROR_SUCCESS) return Fail("cannot read a value of", path, rc);
        name.resize(nameLength);
        data.resize(bytes);
        read.push_back({name, type, data});
    }
    std::sort(read.begin(), read.end(), [](const Value& a, const Value& b) {
        return _wcsicmp(a.name.c_str(), b.name.c_str()) < 0;
    });
    const std::string prefix = std::string(RootName(root)) + '\t' + Utf8(path) + '\t';
    if (read.empty()) out += prefix + "\tkey\t\n";
    for (const Value& v : read) {
        std::string line = prefix + Utf8(v.name) + '\t';
        if (v.type == REG_SZ) {
            std::wstring text(reinterpret_cast<const wchar_t*>(v.data.data()),
                              v.data.size() / sizeof(wchar_t));
            while (!text.empty() && text.back() == L'\0') text.pop_back();
            if (text.find_first_of(L"\t\r\n") != std::wstring::npos) {
                return Fail("a string with a tab or line end in", path, 0);
            }
            line += "sz\t" + Utf8(text);
        } else if (v.type == REG_BINARY) {
            line += "binary\t";
            char hex[3];
            for (BYTE b : v.data) {
                std::snprintf(hex, sizeof hex, "%02X", b);
                line += hex;
            }
        } else if (v.type == REG_DWORD && v.data.size() == sizeof(DWORD)) {
            DWORD number = 0;
            std::copy(v.data.begin(), v.data.end(), reinterpret_cast<BYTE*>(&number));
            line += "dword\t" + std::to_string(number);
        } else {
            return Fail("a value of a type the package cannot carry in", path,
                        static_cast<LONG>(v.type));
        }
        out += line + '\n';
    }

    std::vector<std::wstring> children;
    for (DWORD i = 0; i < subkeys; ++i) {
        std::wstring name(longestName + 1, L'\0');
        DWORD length = longestName + 1;
        rc = RegEnumKeyExW(key.Handle(), i, name.data(), &length, nullptr, nullptr, nullptr,
                           nullptr);
        if (rc != ERROR_SUCCESS) return Fail("cannot list the subkeys of", path, rc);
        name.resize(length);
        children.push_back(name);
    }
    std::sort(children.begin(), children.end(), [](const std::wstring& a, const std::wstring& b) {
        return _wcsicmp(a.c_str(), b.c_str()) < 0;
    });
    for (const std::wstring& child : children) {
        std::wstring below = path;
        below += L"\\";
        below += child;
        if (!Dump(root, below, out)) return false;
    }
    return true;
}

// The lines of every key of the registration that exists; `found` counts those keys.
bool DumpRegistration(std::string& out, int& found) {
    found = 0;
    for (const RegistrationKey& key : kRegistrationKeys) {
        wchar_t path[MAX_PATH];
        if (!RegistrationKeyPath(key, path, MAX_PATH) || RootName(key.root) == nullptr) {
            return Fail("a key the list cannot name", L"", 0);
        }
        CRegKey probe;
        if (probe.Open(key.root, path, KEY_READ) != ERROR_SUCCESS) continue;
        probe.Close();
        ++found;
        if (!Dump(key.root, path, out)) return false;
    }
    return true;
}

bool Print(const std::string& text) {
    DWORD written = 0;
    return WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()),
                     &written, nullptr) &&
           written == text.size();
}

using ServerEntry = HRESULT(STDAPICALLTYPE*)();

ServerEntry Entry(HMODULE module, const char* name) {
    return reinterpret_cast<ServerEntry>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

int Register(const wchar_t* dll, bool replace) {
    // The process ends soon after; the module stays loaded until then.
    const HMODULE module = LoadLibraryW(dll);
    if (module == nullptr) return Fail("cannot load", dll, static_cast<LONG>(GetLastError())), 1;
    const ServerEntry registerServer = Entry(module, "DllRegisterServer");
    const ServerEntry unregisterServer = Entry(module, "DllUnregisterServer");
    if (registerServer == nullptr || unregisterServer == nullptr) {
        return Fail("no registration entry points in", dll, 0), 1;
    }
    // A registration that is there already would be changed and then removed by this run.
    std::string before;
    int found = 0;
    if (!DumpRegistration(before, found)) return 1;
    if (found != 0 && !replace) {
        std::fprintf(stderr,
                     "qzregdump: the camera is registered already in this registry view (%d keys);"
                     " unregister it first\n",
                     found);
        return 1;
    }
    HRESULT hr = registerServer();
    if (FAILED(hr)) return Fail("DllRegisterServer failed for", dll, hr), 1;
    std::string text;
    const bool dumped = DumpRegistration(text, found);
    hr = unregisterServer();
    if (!dumped) return 1;
    if (found != static_cast<int>(std::size(kRegistrationKeys))) {
        return Fail("registration wrote fewer keys than its list names:", dll, found), 1;
    }
    if (FAILED(hr)) return Fail("DllUnregisterServer failed for", dll, hr), 1;
    std::string left;
    if (!DumpRegistration(left, found)) return 1;
    if (found != 0) return Fail("unregistration left keys of", dll, found), 1;
    return Print(text) ? 0 : 1;
}

int Show() {
    std::string text;
    int found = 0;
    if (!DumpRegistration(text, found)) return 1;
    return Print(text) ? 0 : 1;
}

}  // namespace

int main() {
    int argc = 0;
    // The wide command line: the DLL's path may hold names the ANSI code page cannot spell. The
    // array lives until the process ends.
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (argv != nullptr && argc == 3 && std::wstring(argv[1]) == L"register") {
        return Register(argv[2], false);
    }
    if (argv != nullptr && argc == 3 && std::wstring(argv[1]) == L"replace") {
        return Register(argv[2], true);
    }
    if (argv != nullptr && argc == 2 && std::wstring(argv[1]) == L"show") return Show();
    std::fprintf(stderr,
                 "usage: qzregdump register DLL | qzregdump replace DLL | qzregdump show\n");
    return 2;
}
