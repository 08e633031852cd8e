// The class identifier of the Media Foundation source, for the module's table, its registration
// and clients: {B5F1E2A7-3C4D-4E8F-9A61-2D7C5B0E4F93}. A class of its own beside the DirectShow
// filter's, so each front end is created by its own name.
#pragma once

#include <windows.h>

inline constexpr CLSID CLSID_LingavoxMediaSource = {
    0xb5f1e2a7, 0x3c4d, 0x4e8f, {0x9a, 0x61, 0x2d, 0x7c, 0x5b, 0x0e, 0x4f, 0x93}};
