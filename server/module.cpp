#include "server/module.h"

#include <strmif.h>

#include "dshow_base/factory.h"
#include "filter/capture_source.h"
#include "mf/media_source.h"

const WCHAR g_wszFriendlyName[] = L"Lingavox Subtitles";

namespace {

// Fills the table entry's setup slot and nothing more: nothing reads it, in the module or
// outside (the table is the module's own), and the registration builds its own filter record
// (registration.cpp), so the merit and pins are not kept here.
const AMOVIESETUP_FILTER kSetupFilter = {&CLSID_LingavoxCapture, g_wszFriendlyName,
                                         MERIT_DO_NOT_USE, 0, nullptr};

}  // namespace

CFactoryTemplate g_Templates[] = {
    {g_wszFriendlyName, &CLSID_LingavoxCapture, CaptureSource::CreateInstance, nullptr,
     &kSetupFilter},
    // The Media Foundation source: no DirectShow setup record.
    {g_wszFriendlyName, &CLSID_LingavoxMediaSource, qz::MediaSource::CreateInstance, nullptr,
     nullptr},
};
int g_cTemplates = sizeof(g_Templates) / sizeof(g_Templates[0]);

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    return DllEntryPoint(instance, reason, reserved);
}
