// A test-only stand-in for Windows 11's mfsensorgroup.dll: MFCreateVirtualCamera and a virtual
// camera object that record every call to the file named by QZ_STANDIN_LOG, one line per call,
// and whose Start activates the media source's class the way Frame Server does (CoCreateInstance,
// then IMFMediaSource). A started camera is remembered in a file beside the log
// (QZ_STANDIN_LOG + ".user" or ".all"), so that a later process reopens it registered, as the
// system would. QZ_STANDIN_CREATE_HR (hex) makes MFCreateVirtualCamera fail with that HRESULT.
//
// Built twice: as this (STANDIN_WITHOUT_EXPORT undefined) and as a DLL of the same name that
// lacks the export, for qzcam's "no MFCreateVirtualCamera" line.
//
// The same module also serves a do-nothing media source under the source's CLSID, for tests that
// register it in place of the real one: Start must find a class that answers IMFMediaSource.
#include <windows.h>
// After windows.h, which they need.
#include <mfapi.h>
#include <mfidl.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "mf/mf_ids.h"
#include "mf/virtual_camera_api.h"
#include "win32/owners.h"

namespace {

// Counts the live StandinCamera and NullSource objects: each constructor adds one and each
// destructor takes one off. DllCanUnloadNow reads it, so a missed decrement would pin the module
// and a missed increment would let COM unload code still in use. The class factory is a global and
// is not counted.
std::atomic<long> g_objects{0};

#if !defined(STANDIN_WITHOUT_EXPORT)

// Returns an empty string for a variable that is unset, empty or too long. GetEnvironmentVariableW
// gives the length without the terminator when the value fits and the needed size with it when it
// does not: 1023 characters give 1023 and pass, 1024 give 1025 and are refused.
std::wstring Env(const wchar_t* name) {
    wchar_t value[1024] = {};
    const DWORD n = GetEnvironmentVariableW(name, value, 1024);
    return n > 0 && n < 1024 ? std::wstring(value) : std::wstring();
}

// Opens, appends and closes on every call, so a line is in the file by the time the logged method
// returns and another process can read it or append its own. The newline is added here; formats
// must leave it out.
void Log(const char* format, ...) {
    const std::wstring path = Env(L"QZ_STANDIN_LOG");
    if (path.empty()) return;
    FILE* file = _wfopen(path.c_str(), L"a");
    // Logging failures are swallowed: a call on the camera returns the same result whether or not
    // its line could be written.
    if (file == nullptr) return;
    va_list args;
    va_start(args, format);
    std::vfprintf(file, format, args);
    va_end(args);
    std::fputc('\n', file);
    std::fclose(file);
}

// Of a camera's parameters, only the access value takes part, so two cameras with the same access
// share one state file. With a log of a.log, access 1 gives a.log.all and any other value
// a.log.user. Without a log the path is empty, no file can be made or found under it, and nothing
// is remembered.
std::wstring StatePath(int access) {
    const std::wstring log = Env(L"QZ_STANDIN_LOG");
    return log.empty() ? log : log + (access == 1 ? L".all" : L".user");
}

// Shared by Start and MFCreateVirtualCamera, so a camera reopened in a later process reports the
// same link as the one that was started.
constexpr wchar_t kLink[] = L"\\\\?\\SWD#VCAMDEVAPI#standin";

// Being registered shows in two places: the symbolic-link item in m_store, which the client can
// query, and the state file, which outlives the process. Start sets both and Remove clears both.
// The object is freed by its last Release.
class StandinCamera final : public qz::IVirtualCamera {
  public:
    // The creator gives up its own reference to the store with detach(), which leaves the store in
    // the care of m_store.
    StandinCamera(int access, IMFAttributes* store) : m_access(access), m_store(store) {
        ++g_objects;
    }
    ~StandinCamera() { --g_objects; }

    // IUnknown
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (ppv == nullptr) return E_POINTER;
        // Both identifiers get the same pointer, as COM identity demands. No other interface is
        // answered, so the camera interface itself is obtained from MFCreateVirtualCamera and not
        // from here.
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IMFAttributes)) {
            *ppv = static_cast<IMFAttributes*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ULONG(++m_refs); }
    ULONG STDMETHODCALLTYPE Release() override {
        // The result of the atomic decrement is kept in a local because m_refs is gone after
        // delete this. The "release" line is written for the last reference alone, so its presence
        // in the log shows that the client let go of all of them.
        const long left = --m_refs;
        if (left == 0) {
            Log("release");
            delete this;
        }
        return ULONG(left);
    }

    // IMFAttributes: the attribute store of Media Foundation does the work.
    HRESULT STDMETHODCALLTYPE GetItem(REFGUID k, PROPVARIANT* v) override {
        return m_store->GetItem(k, v);
    }
    HRESULT STDMETHODCALLTYPE GetItemType(REFGUID k, MF_ATTRIBUTE_TYPE* t) override {
        return m_store->GetItemType(k, t);
    }
    HRESULT STDMETHODCALLTYPE CompareItem(REFGUID k, REFPROPVARIANT v, BOOL* r) override {
        return m_store->CompareItem(k, v, r);
    }
    HRESULT STDMETHODCALLTYPE Compare(IMFAttributes* t, MF_ATTRIBUTES_MATCH_TYPE m,
                                      BOOL* r) override {
        return m_store->Compare(t, m, r);
    }
    HRESULT STDMETHODCALLTYPE GetUINT32(REFGUID k, UINT32* v) override {
        return m_store->GetUINT32(k, v);
    }
    HRESULT STDMETHODCALLTYPE GetUINT64(REFGUID k, UINT64* v) override {
        return m_store->GetUINT64(k, v);
    }
    HRESULT STDMETHODCALLTYPE GetDouble(REFGUID k, double* v) override {
        return m_store->GetDouble(k, v);
    }
    HRESULT STDMETHODCALLTYPE GetGUID(REFGUID k, GUID* v) override {
        return m_store->GetGUID(k, v);
    }
    HRESULT STDMETHODCALLTYPE GetStringLength(REFGUID k, UINT32* n) override {
        return m_store->GetStringLength(k, n);
    }
    HRESULT STDMETHODCALLTYPE GetString(REFGUID k, LPWSTR v, UINT32 n, UINT32* l) override {
        return m_store->GetString(k, v, n, l);
    }
    HRESULT STDMETHODCALLTYPE GetAllocatedString(REFGUID k, LPWSTR* v, UINT32* l) override {
        // The one attribute call that leaves a line. It is written before the store answers, so a
        // query for a link that is not there yet is recorded too.
        Log("query %s", IsEqualGUID(k, MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_VIDCAP_SYMBOLIC_LINK)
                            ? "symbolic-link"
                            : "other");
        return m_store->GetAllocatedString(k, v, l);
    }
    HRESULT STDMETHODCALLTYPE GetBlobSize(REFGUID k, UINT32* n) override {
        return m_store->GetBlobSize(k, n);
    }
    HRESULT STDMETHODCALLTYPE GetBlob(REFGUID k, UINT8* b, UINT32 n, UINT32* s) override {
        return m_store->GetBlob(k, b, n, s);
    }
    HRESULT STDMETHODCALLTYPE GetAllocatedBlob(REFGUID k, UINT8** b, UINT32* s) override {
        return m_store->GetAllocatedBlob(k, b, s);
    }
    HRESULT STDMETHODCALLTYPE GetUnknown(REFGUID k, REFIID i, LPVOID* p) override {
        return m_store->GetUnknown(k, i, p);
    }
    HRESULT STDMETHODCALLTYPE SetItem(REFGUID k, REFPROPVARIANT v) override {
        return m_store->SetItem(k, v);
    }
    HRESULT STDMETHODCALLTYPE DeleteItem(REFGUID k) override { return m_store->DeleteItem(k); }
    // This also drops the link item, after which the object looks unregistered although its state
    // file stays; Remove is what clears both.
    HRESULT STDMETHODCALLTYPE DeleteAllItems() override { return m_store->DeleteAllItems(); }
    HRESULT STDMETHODCALLTYPE SetUINT32(REFGUID k, UINT32 v) override {
        return m_store->SetUINT32(k, v);
    }
    HRESULT STDMETHODCALLTYPE SetUINT64(REFGUID k, UINT64 v) override {
        return m_store->SetUINT64(k, v);
    }
    HRESULT STDMETHODCALLTYPE SetDouble(REFGUID k, double v) override {
        return m_store->SetDouble(k, v);
    }
    HRESULT STDMETHODCALLTYPE SetGUID(REFGUID k, REFGUID v) override {
        return m_store->SetGUID(k, v);
    }
    HRESULT STDMETHODCALLTYPE SetString(REFGUID k, LPCWSTR v) override {
        return m_store->SetString(k, v);
    }
    HRESULT STDMETHODCALLTYPE SetBlob(REFGUID k, const UINT8* b, UINT32 n) override {
        return m_store->SetBlob(k, b, n);
    }
    HRESULT STDMETHODCALLTYPE SetUnknown(REFGUID k, IUnknown* p) override {
        return m_store->SetUnknown(k, p);
    }
    HRESULT STDMETHODCALLTYPE LockStore() override { return m_store->LockStore(); }
    HRESULT STDMETHODCALLTYPE UnlockStore() override { return m_store->UnlockStore(); }
    HRESULT STDMETHODCALLTYPE GetCount(UINT32* n) override { return m_store->GetCount(n); }
    HRESULT STDMETHODCALLTYPE GetItemByIndex(UINT32 i, GUID* k, PROPVARIANT* v) override {
        return m_store->GetItemByIndex(i, k, v);
    }
    HRESULT STDMETHODCALLTYPE CopyAllItems(IMFAttributes* d) override {
        return m_store->CopyAllItems(d);
    }

    // IMFVirtualCamera
    HRESULT STDMETHODCALLTYPE AddDeviceSourceInfo(LPCWSTR) override {
        return Unexpected("AddDeviceSourceInfo");
    }
    HRESULT STDMETHODCALLTYPE AddProperty(const void*, ULONG, const BYTE*, ULONG) override {
        return Unexpected("AddProperty");
    }
    HRESULT STDMETHODCALLTYPE AddRegistryEntry(LPCWSTR, LPCWSTR, DWORD, const BYTE*,
                                               ULONG) override {
        return Unexpected("AddRegistryEntry");
    }
    // Registers the camera only after the class was created and answered IMFMediaSource; a failure
    // at either step leaves the link and the state file as they were. The callback is noted in the
    // log as set or null and is not invoked, so the outcome comes back in the return value.
    HRESULT STDMETHODCALLTYPE Start(IMFAsyncCallback* callback) override {
        // As Frame Server: the class from the registry, in process, asked for a media source.
        qz::ComPtr<IUnknown> object;
        // IUnknown is requested first so that the log can tell a class that cannot be created from
        // one that is created but is no media source.
        HRESULT activate = CoCreateInstance(qz::kMediaSourceClsid, nullptr, CLSCTX_INPROC_SERVER,
                                            IID_IUnknown, object.put_void());
        // Gives the log line a value when activation fails and the query is skipped: an
        // unregistered class shows activate=0x80040154 mediasource=0x80004002.
        HRESULT source = E_NOINTERFACE;
        if (SUCCEEDED(activate)) {
            qz::ComPtr<IMFMediaSource> mediaSource;
            source = object->QueryInterface(IID_IMFMediaSource, mediaSource.put_void());
            // Media Foundation expects whoever obtains a source to shut it down before letting go.
            // The pointer is released at the end of this block, ahead of object.
            if (mediaSource) mediaSource->Shutdown();
        }
        // Logged before the two failure returns, so a start that fails leaves its line as well.
        Log("start callback=%s activate=0x%08lX mediasource=0x%08lX", callback ? "set" : "null",
            static_cast<unsigned long>(activate), static_cast<unsigned long>(source));
        if (FAILED(activate)) return activate;
        if (FAILED(source)) return source;
        // The file stays empty, since its existence is the whole message. If it cannot be created
        // Start carries on: this object is registered, but a later process will not see it so.
        FILE* state = _wfopen(StatePath(m_access).c_str(), L"w");
        if (state != nullptr) std::fclose(state);
        // The link first appears here, so a query on a new camera before Start finds no such item.
        // The store's result becomes the result of Start.
        return m_store->SetString(MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_VIDCAP_SYMBOLIC_LINK, kLink);
    }
    HRESULT STDMETHODCALLTYPE Stop() override { return Unexpected("Stop"); }
    // Works for a camera that this process did not start, because the path depends on the log and
    // the access alone. A missing file or item is ignored, so a second Remove also logs and
    // returns S_OK.
    HRESULT STDMETHODCALLTYPE Remove() override {
        Log("remove");
        _wremove(StatePath(m_access).c_str());
        m_store->DeleteItem(MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_VIDCAP_SYMBOLIC_LINK);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetMediaSource(IMFMediaSource**) override {
        return Unexpected("GetMediaSource");
    }
    HRESULT STDMETHODCALLTYPE SendCameraProperty(const GUID*, ULONG, ULONG, void*, ULONG, void*,
                                                 ULONG, ULONG*) override {
        return Unexpected("SendCameraProperty");
    }
    HRESULT STDMETHODCALLTYPE CreateSyncEvent(const GUID*, ULONG, ULONG, HANDLE,
                                              IUnknown**) override {
        return Unexpected("CreateSyncEvent");
    }
    HRESULT STDMETHODCALLTYPE CreateSyncSemaphore(const GUID*, ULONG, ULONG, HANDLE, LONG,
                                                  IUnknown**) override {
        return Unexpected("CreateSyncSemaphore");
    }
    // Leaves the link and the state file alone: a camera that is shut down without Remove is found
    // registered by the next process.
    HRESULT STDMETHODCALLTYPE Shutdown() override {
        Log("shutdown");
        return S_OK;
    }

  private:
    // For interface methods the client is not expected to call. The call fails with E_NOTIMPL and
    // leaves a line such as "unexpected Stop", so a test that compares logs notices it.
    static HRESULT Unexpected(const char* method) {
        Log("unexpected %s", method);
        return E_NOTIMPL;
    }

    // Starts at 1, which is the reference MFCreateVirtualCamera hands to its caller; no AddRef
    // follows the new.
    std::atomic<long> m_refs{1};
    int m_access;
    qz::ComPtr<IMFAttributes> m_store;
};

#endif  // !STANDIN_WITHOUT_EXPORT

// The do-nothing media source: enough for an activation to find IMFMediaSource.
class NullSource final : public IMFMediaSource {
  public:
    NullSource() { ++g_objects; }
    ~NullSource() { --g_objects; }
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (ppv == nullptr) return E_POINTER;
        // IMFMediaSource derives from IMFMediaEventGenerator, which derives from IUnknown, so one
        // pointer serves all three.
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IMFMediaEventGenerator) ||
            IsEqualIID(riid, IID_IMFMediaSource)) {
            *ppv = static_cast<IMFMediaSource*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ULONG(++m_refs); }
    ULONG STDMETHODCALLTYPE Release() override {
        const long left = --m_refs;
        if (left == 0) delete this;
        return ULONG(left);
    }
    HRESULT STDMETHODCALLTYPE GetEvent(DWORD, IMFMediaEvent**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE BeginGetEvent(IMFAsyncCallback*, IUnknown*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE EndGetEvent(IMFAsyncResult*, IMFMediaEvent**) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE QueueEvent(MediaEventType, REFGUID, HRESULT,
                                         const PROPVARIANT*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetCharacteristics(DWORD*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE CreatePresentationDescriptor(IMFPresentationDescriptor**) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE Start(IMFPresentationDescriptor*, const GUID*,
                                    const PROPVARIANT*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE Stop() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Pause() override { return E_NOTIMPL; }
    // Succeeds, unlike the source's other operations, because StandinCamera::Start calls it on the
    // source it has just activated.
    HRESULT STDMETHODCALLTYPE Shutdown() override { return S_OK; }

  private:
    std::atomic<long> m_refs{1};
};

// One global instance, g_factory, serves all requests. It lives as long as the module, so its
// reference count is a formality and QueryInterface can hand out the pointer without counting.
class NullSourceFactory final : public IClassFactory {
  public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (ppv == nullptr) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IClassFactory)) {
            *ppv = static_cast<IClassFactory*>(this);
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    // A fixed non-zero count: nothing may delete the factory, however often clients release it.
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    // A new source holds one reference. If the query succeeds the count goes to 2 and the Release
    // below brings it to 1, owned by the caller. If it fails, the same Release brings it to 0 and
    // frees the source, and *ppv stays null.
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        if (ppv == nullptr) return E_POINTER;
        *ppv = nullptr;
        if (outer != nullptr) return CLASS_E_NOAGGREGATION;
        NullSource* source = new NullSource();
        const HRESULT hr = source->QueryInterface(riid, ppv);
        source->Release();
        return hr;
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }
};

NullSourceFactory g_factory;

}  // namespace

#if !defined(STANDIN_WITHOUT_EXPORT)
// Builds the attribute store, marks it registered if the state file exists, and wraps it in a
// StandinCamera. Type, lifetime, name, source and categories are logged and have no further
// effect; access also picks the state file.
extern "C" HRESULT STDAPICALLTYPE MFCreateVirtualCamera(qz::VirtualCameraType type,
                                                        qz::VirtualCameraLifetime lifetime,
                                                        qz::VirtualCameraAccess access,
                                                        LPCWSTR friendlyName, LPCWSTR sourceId,
                                                        const GUID* categories, ULONG categoryCount,
                                                        qz::IVirtualCamera** virtualCamera) {
    // Comes before the argument check and the forced failure, so those calls are recorded too.
    // Null strings are replaced because %ls needs a real one.
    Log("create type=%d lifetime=%d access=%d name=%ls source=%ls categories=%s count=%lu",
        int(type), int(lifetime), int(access), friendlyName ? friendlyName : L"(null)",
        sourceId ? sourceId : L"(null)", categories ? "set" : "null",
        static_cast<unsigned long>(categoryCount));
    if (virtualCamera == nullptr) return E_POINTER;
    *virtualCamera = nullptr;
    const std::wstring forced = Env(L"QZ_STANDIN_CREATE_HR");
    // Read as unsigned because failure codes have the top bit set: 80070005, with or without 0x in
    // front, becomes E_ACCESSDENIED, where a signed 32-bit parse would stop at 0x7FFFFFFF.
    // *virtualCamera is already null by now.
    if (!forced.empty()) return HRESULT(std::wcstoul(forced.c_str(), nullptr, 16));
    qz::ComPtr<IMFAttributes> store;
    // The 1 is a starting size and not a limit; the link is the one item this module stores
    // itself.
    HRESULT hr = MFCreateAttributes(store.put(), 1);
    if (FAILED(hr)) return hr;
    // A camera started before with these parameters opens registered.
    if (GetFileAttributesW(StatePath(access).c_str()) != INVALID_FILE_ATTRIBUTES) {
        store->SetString(MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_VIDCAP_SYMBOLIC_LINK, kLink);
    }
    *virtualCamera = new StandinCamera(int(access), store.detach());
    return S_OK;
}
#endif

// Compiled into both builds, so either DLL can be registered as the media source. The factory
// decides which interfaces it answers, IUnknown and IClassFactory.
extern "C" HRESULT STDAPICALLTYPE DllGetClassObject(REFCLSID clsid, REFIID riid, void** ppv) {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    if (!IsEqualCLSID(clsid, qz::kMediaSourceClsid)) return CLASS_E_CLASSNOTAVAILABLE;
    return g_factory.QueryInterface(riid, ppv);
}

// COM may unload the module on S_OK, so a camera or source still alive must turn this into
// S_FALSE.
extern "C" HRESULT STDAPICALLTYPE DllCanUnloadNow() {
    return g_objects.load() == 0 ? S_OK : S_FALSE;
}
