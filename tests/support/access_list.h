// The access list that a named object really carries, as GetSecurityInfo answers it, in words a
// test can compare: "user:001F0001 system:001F0001 admins:001F0001 protected". Wine stores and
// answers the list an object was created with, though it does not enforce it.
#pragma once

#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>
#include <sddl.h>

#include <cstdio>
#include <string>

#include "tests/support/owners.h"

namespace qz_test {

// Who a SID is, for the description: the token user of this process, SYSTEM, the
// administrators, or its string form.
inline std::string SidName(PSID sid) {
    BYTE userBuffer[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE] = {};
    HANDLE token = nullptr;
    DWORD bytes = 0;
    if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        const BOOL ok =
            GetTokenInformation(token, TokenUser, userBuffer, sizeof userBuffer, &bytes);
        CloseHandle(token);
        if (ok && EqualSid(sid, reinterpret_cast<TOKEN_USER*>(userBuffer)->User.Sid)) return "user";
    }
    if (IsWellKnownSid(sid, WinLocalSystemSid)) return "system";
    if (IsWellKnownSid(sid, WinBuiltinAdministratorsSid)) return "admins";
    LPWSTR text = nullptr;
    std::string name = "?";
    if (ConvertSidToStringSidW(sid, &text)) {
        name.clear();
        for (const wchar_t* c = text; *c != 0; ++c) name += char(*c);
        LocalFree(text);
    }
    return name;
}

// The object's access list: each entry as kind (nothing for "allowed", "denied:" otherwise),
// whose, and the access mask, then "protected" when nothing is inherited into it. "no list" for an
// object without one (everyone may do anything), "unreadable" when it cannot be read.
inline std::string DescribeAccessList(HANDLE object) {
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetSecurityInfo(object, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                        &dacl, nullptr, &descriptor) != ERROR_SUCCESS) {
        return "unreadable";
    }
    std::string text;
    if (dacl == nullptr) text = "no list";
    for (WORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        if (!GetAce(dacl, i, &ace)) break;
        const auto* header = static_cast<ACE_HEADER*>(ace);
        if (!text.empty()) text += ' ';
        if (header->AceType == ACCESS_ALLOWED_ACE_TYPE ||
            header->AceType == ACCESS_DENIED_ACE_TYPE) {
            const auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
            char mask[16];
            std::snprintf(mask, sizeof mask, "%08lX", static_cast<unsigned long>(allowed->Mask));
            if (header->AceType == ACCESS_DENIED_ACE_TYPE) text += "denied:";
            text += SidName(const_cast<DWORD*>(&allowed->SidStart)) + ":" + mask;
        } else {
            text += "type" + std::to_string(header->AceType);
        }
    }
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    if (GetSecurityDescriptorControl(descriptor, &control, &revision) &&
        (control & SE_DACL_PROTECTED) != 0) {
        text += " protected";
    }
    LocalFree(descriptor);
    return text;
}

// What every creator of a channel object or of the counter's mutex gives it.
inline std::string IntendedAccessList(DWORD fullAccess) {
    char mask[16];
    std::snprintf(mask, sizeof mask, "%08lX", static_cast<unsigned long>(fullAccess));
    return std::string("user:") + mask + " system:" + mask + " admins:" + mask + " protected";
}

// The three channel objects' lists, opened by name with the right to read them; "missing" for an
// object that does not exist.
inline std::string ChannelObjectAccessList(const wchar_t* name) {
    Handle object;
    if (wcscmp(name, L"QZOrvenak_Data") == 0) {
        object.reset(OpenFileMappingW(READ_CONTROL, FALSE, name));
    } else if (wcscmp(name, L"QZOrvenak_Write") == 0) {
        object.reset(OpenEventW(READ_CONTROL, FALSE, name));
    } else {
        object.reset(OpenMutexW(READ_CONTROL, FALSE, name));
    }
    return object ? DescribeAccessList(object.get()) : "missing";
}

}  // namespace qz_test
