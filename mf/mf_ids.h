// The identities of the virtual camera as qzcam hands them to the Windows 11 virtual camera API:
// the media source's class (mf/media_source_clsid.h, the one the module registers) in the
// "{CLSID}" string form MFCreateVirtualCamera takes, and the camera's name. A test compares the
// string with the GUID, so they cannot drift apart.
#pragma once

#include "mf/media_source_clsid.h"

namespace qz {

inline constexpr const CLSID& kMediaSourceClsid = CLSID_LingavoxMediaSource;
inline constexpr wchar_t kMediaSourceClsidString[] = L"{B5F1E2A7-3C4D-4E8F-9A61-2D7C5B0E4F93}";

// The name given to the virtual camera. Windows appends its own mark to the names of virtual
// cameras ("Windows Virtual Camera"), so applications that list both cameras can tell the
// virtual camera from the DirectShow filter of the same name.
inline constexpr wchar_t kVirtualCameraName[] = L"Lingavox Subtitles";

}  // namespace qz
