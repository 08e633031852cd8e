#include "mirror/mirror_section.h"

#include <sddl.h>

#include <memory>
#include <new>

#include "mirror/mirror_layout.h"

namespace qz::mirror {
namespace {

// Owns memory that an API hands out with LocalAlloc.
struct LocalFreeDeleter {
    void operator()(void* p) const noexcept { LocalFree(p); }
};
template <class T>
using LocalPtr = std::unique_ptr<T, LocalFreeDeleter>;

// The interactive users may map the mirror for reading and writing and nothing else: not
// change its access list, not take ownership. SECTION_MAP_READ | SECTION_MAP_WRITE.
constexpr wchar_t kInteractiveRights[] = L"0x6";

HRESULT LastError() noexcept {
    const DWORD error = GetLastError();
    return error != 0 ? HRESULT_FROM_WIN32(error) : E_FAIL;
}

// The string SID of the account this process runs as (LOCAL SERVICE inside Frame Server).
HRESULT ProcessUserSid(std::wstring* sid) noexcept {
    HANDLE raw = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return LastError();
    qz::UniqueHandle token(raw);
    DWORD bytes = 0;
    GetTokenInformation(token.get(), TokenUser, nullptr, 0, &bytes);
    if (bytes == 0) return LastError();
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[bytes]);
    if (!buffer) return E_OUTOFMEMORY;
    if (!GetTokenInformation(token.get(), TokenUser, buffer.get(), bytes, &bytes)) {
        return LastError();
    }
    wchar_t* text = nullptr;
    if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.get())->User.Sid, &text)) {
        return LastError();
    }
    LocalPtr<wchar_t> owned(text);
    try {
        sid->assign(text);
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

// Bytes really mapped from `base`, up to the mirror's own size: a section that someone else
// created smaller maps smaller.
size_t MappedBytes(const void* base) noexcept {
    size_t total = 0;
    const auto* at = static_cast<const uint8_t*>(base);
    while (total < kMirrorBytes) {
        MEMORY_BASIC_INFORMATION info;
        if (VirtualQuery(at + total, &info, sizeof info) != sizeof info) break;
        if (info.AllocationBase != base || info.State != MEM_COMMIT) break;
        total +=
            info.RegionSize - size_t(at + total - static_cast<const uint8_t*>(info.BaseAddress));
    }
    return total < kMirrorBytes ? total : kMirrorBytes;
}

// Maps at most the mirror's size; a smaller section whole.
HRESULT Map(MirrorView* view) noexcept {
    void* base =
        MapViewOfFile(view->mapping.get(), FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, kMirrorBytes);
    if (base == nullptr) {
        base = MapViewOfFile(view->mapping.get(), FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0);
    }
    if (base == nullptr) return LastError();
    view->view.reset(base);
    view->bytes = MappedBytes(base);
    return S_OK;
}

}  // namespace

std::wstring MirrorSddl(const std::wstring& creatorSid) {
    return L"D:P(A;;GA;;;SY)(A;;GA;;;LS)(A;;GA;;;" + creatorSid + L")(A;;" + kInteractiveRights +
           L";;;IU)";
}

HRESULT CreateMirror(MirrorView* out, const wchar_t* name) noexcept {
    *out = MirrorView{};
    std::wstring creator;
    HRESULT hr = ProcessUserSid(&creator);
    if (FAILED(hr)) return hr;
    PSECURITY_DESCRIPTOR raw = nullptr;
    try {
        if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(MirrorSddl(creator).c_str(),
                                                                  SDDL_REVISION_1, &raw, nullptr)) {
            return LastError();
        }
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    LocalPtr<void> descriptor(raw);
    SECURITY_ATTRIBUTES attributes{sizeof(attributes), descriptor.get(), FALSE};
    MirrorView view;
    view.mapping.reset(CreateFileMappingW(INVALID_HANDLE_VALUE, &attributes, PAGE_READWRITE, 0,
                                          kMirrorBytes, name));
    bool existed = GetLastError() == ERROR_ALREADY_EXISTS;
    if (!view.mapping) {
        existed = true;
        // An existing mirror whose creator gave us less than creation needs may still open.
        view.mapping.reset(OpenFileMappingW(FILE_MAP_READ | FILE_MAP_WRITE, FALSE, name));
        if (!view.mapping) return LastError();
    }
    hr = Map(&view);
    if (FAILED(hr)) return hr;
    if (!existed && !InitialiseMirror(view.Base(), view.bytes)) return E_UNEXPECTED;
    *out = std::move(view);
    return S_OK;
}

HRESULT OpenMirror(MirrorView* out, const wchar_t* name) noexcept {
    *out = MirrorView{};
    MirrorView view;
    view.mapping.reset(OpenFileMappingW(FILE_MAP_READ | FILE_MAP_WRITE, FALSE, name));
    if (!view.mapping) return LastError();
    const HRESULT hr = Map(&view);
    if (FAILED(hr)) return hr;
    *out = std::move(view);
    return S_OK;
}

}  // namespace qz::mirror
