// The part of the Windows 11 virtual camera API (mfsensorgroup.dll, build 22000 and later) that
// qzcam calls, declared from Microsoft's documentation of mfvirtualcamera.h, which mingw-w64 10
// does not have. Names are ours so that a later toolchain's header cannot collide with them.
//
// IVirtualCamera is IMFVirtualCamera: IMFAttributes, then its own methods in the documented
// order. Methods that qzcam never calls keep their slot with their documented parameter shapes
// (every parameter is a pointer or an integer of the documented width), so the slots after them
// stay where Windows puts them.
#pragma once

#include <windows.h>
// After windows.h, which they need.
#include <mfidl.h>
#include <mfobjects.h>

namespace qz {

enum VirtualCameraType : int { kVirtualCameraType_SoftwareCameraSource = 0 };
enum VirtualCameraLifetime : int {
    kVirtualCameraLifetime_Session = 0,
    kVirtualCameraLifetime_System = 1
};
enum VirtualCameraAccess : int {
    kVirtualCameraAccess_CurrentUser = 0,
    kVirtualCameraAccess_AllUsers = 1
};

struct IVirtualCamera : public IMFAttributes {
    virtual HRESULT STDMETHODCALLTYPE AddDeviceSourceInfo(LPCWSTR deviceSourceInfo) = 0;
    // DEVPROPKEY*, DEVPROPTYPE (ULONG), data, size.
    virtual HRESULT STDMETHODCALLTYPE AddProperty(const void* key, ULONG type, const BYTE* data,
                                                  ULONG bytes) = 0;
    virtual HRESULT STDMETHODCALLTYPE AddRegistryEntry(LPCWSTR entryName, LPCWSTR subkeyPath,
                                                       DWORD regType, const BYTE* data,
                                                       ULONG bytes) = 0;
    virtual HRESULT STDMETHODCALLTYPE Start(IMFAsyncCallback* callback) = 0;
    virtual HRESULT STDMETHODCALLTYPE Stop() = 0;
    virtual HRESULT STDMETHODCALLTYPE Remove() = 0;
    virtual HRESULT STDMETHODCALLTYPE GetMediaSource(IMFMediaSource** source) = 0;
    virtual HRESULT STDMETHODCALLTYPE SendCameraProperty(const GUID* propertySet, ULONG propertyId,
                                                         ULONG propertyFlags, void* payload,
                                                         ULONG payloadBytes, void* data,
                                                         ULONG dataBytes, ULONG* written) = 0;
    // The last parameter is an IMFCameraSyncObject**.
    virtual HRESULT STDMETHODCALLTYPE CreateSyncEvent(const GUID* eventSet, ULONG eventId,
                                                      ULONG eventFlags, HANDLE event,
                                                      IUnknown** syncObject) = 0;
    virtual HRESULT STDMETHODCALLTYPE CreateSyncSemaphore(const GUID* eventSet, ULONG eventId,
                                                          ULONG eventFlags, HANDLE semaphore,
                                                          LONG adjustment,
                                                          IUnknown** syncObject) = 0;
    virtual HRESULT STDMETHODCALLTYPE Shutdown() = 0;
};

// MFCreateVirtualCamera, looked up by name in mfsensorgroup.dll at run time.
using CreateVirtualCameraFn = HRESULT(STDAPICALLTYPE*)(VirtualCameraType type,
                                                       VirtualCameraLifetime lifetime,
                                                       VirtualCameraAccess access,
                                                       LPCWSTR friendlyName, LPCWSTR sourceId,
                                                       const GUID* categories, ULONG categoryCount,
                                                       IVirtualCamera** virtualCamera);

inline constexpr wchar_t kSensorGroupDll[] = L"mfsensorgroup.dll";
inline constexpr char kCreateVirtualCameraExport[] = "MFCreateVirtualCamera";

}  // namespace qz
