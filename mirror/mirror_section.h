// The mirror's kernel object: created by the media source's side with an access list of its own,
// opened by the relay. The layout and every rule about its contents are in mirror_layout.h; this
// is only the opening. Threads: any; each MirrorView has one owning thread at a time.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "win32/owners.h"

namespace qz::mirror {

// An open, mapped mirror.
struct MirrorView {
    qz::UniqueHandle mapping;
    qz::UniqueView view;
    size_t bytes = 0;  // bytes really mapped, at most kMirrorBytes

    uint8_t* Base() const noexcept { return static_cast<uint8_t*>(view.get()); }
    explicit operator bool() const noexcept { return static_cast<bool>(view); }
};

// The access list the source gives the mirror, in SDDL: SYSTEM, LOCAL SERVICE and the creating
// account (`creatorSid`, in string form) everything; the interactive users (the session's
// user, whoever is logged on at the console or remotely) only mapping for reading and writing;
// nobody else anything. Protected: nothing is inherited from the namespace's defaults.
std::wstring MirrorSddl(const std::wstring& creatorSid);

// The source's side: creates the mirror, or opens the one that exists. A mirror created here is
// initialised (mirror_layout.h); one that existed is left as it stands. S_OK, or the
// HRESULT of the first failure with `out` empty.
HRESULT CreateMirror(MirrorView* out, const wchar_t* name) noexcept;

// The relay's side: opens an existing mirror for reading and writing; never creates one (only
// the source may decide who may write it). HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) when there
// is none.
HRESULT OpenMirror(MirrorView* out, const wchar_t* name) noexcept;

}  // namespace qz::mirror
