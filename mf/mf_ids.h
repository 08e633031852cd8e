// The identities of the virtual camera, shared by the media source (which registers its class
// under this CLSID) and by qzcam (which hands the CLSID string to the Windows 11 virtual camera
// API, so that Frame Server activates this class). One definition, so they cannot drift apart.
#pragma once

#include <guiddef.h>

namespace qz {

// The media source's COM class: {037398B3-D946-4687-9944-56825491ED04}.
inline constexpr GUID kMediaSourceClsid = {
    0x037398b3, 0xd946, 0x4687, {0x99, 0x44, 0x56, 0x82, 0x54, 0x91, 0xed, 0x04}};
// The same in the "{CLSID}" form MFCreateVirtualCamera takes.
inline constexpr wchar_t kMediaSourceClsidString[] = L"{037398B3-D946-4687-9944-56825491ED04}";

// The name given to the virtual camera. Windows appends its own mark to the names of virtual
// cameras ("Windows Virtual Camera"), so applications that list both cameras can tell the
// virtual camera from the DirectShow filter of the same name.
inline constexpr wchar_t kVirtualCameraName[] = L"Lingavox Subtitles";

}  // namespace qz
