// A capture application of our own, the way most of them find and start a webcam: the system
// device enumerator lists the video input category, the moniker whose friendly name is the
// camera's is bound, and ICaptureGraphBuilder2 renders it into a Sample Grabber and a Null
// Renderer: by the capture category, by the preview category (both put Wine's Smart Tee in the
// graph) and as a plain pin. Runs under Wine against the camera registered in the prefix (the
// script around it registers and unregisters it). With QZ_DUMP_DIR set, the first frames of each
// run are written there as packed top-down bgr24, for the native frame checker to judge.
#include <dshow.h>
#include <qedit.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/graph.h"
#include "tests/support/owners.h"

// mingw-w64 10's qedit.h declares the interfaces but not these two classes; libstrmiids has them.
extern "C" const CLSID CLSID_SampleGrabber;
extern "C" const CLSID CLSID_NullRenderer;

namespace qz_test {
namespace {

constexpr wchar_t kFriendlyName[] = L"Lingavox Subtitles";
constexpr wchar_t kModuleName[] = L"QZCapture.dll";
constexpr wchar_t kVendorKey[] = L"software\\VANTORIX";
constexpr wchar_t kCounterKey[] = L"software\\VANTORIX\\OrvenakJimaku";
constexpr wchar_t kCounterValue[] = L"CameraStartup";

// The usage counter as programs outside the camera read it. The key is ours to create in the
// test prefix (the camera only opens it); the fixture puts back what it found.
class Counter {
  public:
    static bool Read(DWORD* value) {
        HKEY key = nullptr;
        if (RegOpenKeyExW(HKEY_CURRENT_USER, kCounterKey, 0, KEY_READ, &key) != ERROR_SUCCESS)
            return false;
        DWORD type = 0, size = sizeof(*value);
        LONG rc = RegQueryValueExW(key, kCounterValue, nullptr, &type,
                                   reinterpret_cast<BYTE*>(value), &size);
        RegCloseKey(key);
        return rc == ERROR_SUCCESS && type == REG_DWORD && size == sizeof(*value);
    }
    static bool Write(DWORD value) {
        HKEY key = nullptr;
        if (RegCreateKeyExW(HKEY_CURRENT_USER, kCounterKey, 0, nullptr, 0, KEY_WRITE, nullptr, &key,
                            nullptr) != ERROR_SUCCESS)
            return false;
        LONG rc = RegSetValueExW(key, kCounterValue, 0, REG_DWORD,
                                 reinterpret_cast<const BYTE*>(&value), sizeof(value));
        RegCloseKey(key);
        return rc == ERROR_SUCCESS;
    }
};

// Counts what the grabber hands over and keeps the times of the first sample of each run.
class SampleCounter : public ISampleGrabberCB {
  public:
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) noexcept override {
        return qz_test::QueryStackObject<ISampleGrabberCB>(this, IID_ISampleGrabberCB, riid, ppv);
    }
    // Lives on the test's stack, longer than the graph. Written by the streaming thread, read by
    // the test once the graph is stopped.
    STDMETHODIMP_(ULONG) AddRef() noexcept override { return 2; }
    STDMETHODIMP_(ULONG) Release() noexcept override { return 1; }

    STDMETHODIMP SampleCB(double, IMediaSample* sample) noexcept override {
        long n = m_samples.fetch_add(1);
        if (n == 0) {
            REFERENCE_TIME start = -1, end = -1;
            LONGLONG mstart = -1, mend = -1;
            m_timeResult = sample->GetTime(&start, &end);
            m_mediaTimeResult = sample->GetMediaTime(&mstart, &mend);
            m_firstStart = start;
            m_firstEnd = end;
            m_firstMediaStart = mstart;
            m_firstMediaEnd = mend;
        }
        long length = sample->GetActualDataLength();
        if (length != m_expectedLength) m_wrongLength.fetch_add(1);
        BYTE* bytes = nullptr;
        if (n < long(m_kept.size()) && length == m_expectedLength &&
            SUCCEEDED(sample->GetPointer(&bytes))) {
            // Bottom-up rows without padding (3 x 1980 bytes) turned into the client's top-down.
            std::vector<uint8_t>& frame = m_kept[size_t(n)];
            const size_t row = size_t(m_rowBytes);
            for (size_t y = 0; y < size_t(m_rows); ++y) {
                std::memcpy(frame.data() + y * row, bytes + (size_t(m_rows) - 1 - y) * row, row);
            }
            m_keptCount.fetch_add(1);
        }
        return S_OK;
    }
    STDMETHODIMP BufferCB(double, BYTE*, long) noexcept override { return S_OK; }

    void StartRun(long expectedLength, long rowBytes, long rows, size_t keep) {
        m_expectedLength = expectedLength;
        m_rowBytes = rowBytes;
        m_rows = rows;
        m_kept.assign(keep, std::vector<uint8_t>(size_t(expectedLength)));
        m_keptCount = 0;
        m_samples = 0;
        m_wrongLength = 0;
        m_timeResult = m_mediaTimeResult = E_FAIL;
        m_firstStart = m_firstEnd = m_firstMediaStart = m_firstMediaEnd = -1;
    }
    long samples() const { return m_samples; }

    // Writes the frames kept in this run to `path`; false if that fails.
    bool Dump(const std::string& path) const {
        std::FILE* file = std::fopen(path.c_str(), "wb");
        if (file == nullptr) return false;
        bool ok = true;
        for (long i = 0; i < m_keptCount && i < long(m_kept.size()); ++i) {
            ok = ok && std::fwrite(m_kept[size_t(i)].data(), 1, m_kept[size_t(i)].size(), file) ==
                           m_kept[size_t(i)].size();
        }
        return std::fclose(file) == 0 && ok;
    }

    std::atomic<long> m_samples{0};
    std::atomic<long> m_wrongLength{0};
    std::atomic<long> m_keptCount{0};
    long m_expectedLength = 0;
    long m_rowBytes = 0;
    long m_rows = 0;
    std::vector<std::vector<uint8_t>> m_kept;  // allocated before the run
    HRESULT m_timeResult = E_FAIL;
    HRESULT m_mediaTimeResult = E_FAIL;
    REFERENCE_TIME m_firstStart = -1, m_firstEnd = -1;
    LONGLONG m_firstMediaStart = -1, m_firstMediaEnd = -1;
};

std::wstring FriendlyName(IMoniker* moniker) {
    qz::ComPtr<IPropertyBag> bag;
    if (FAILED(moniker->BindToStorage(nullptr, nullptr, IID_IPropertyBag, bag.put_void())))
        return L"";
    VARIANT v;
    VariantInit(&v);
    std::wstring name;
    if (SUCCEEDED(bag->Read(L"FriendlyName", &v, nullptr)) && v.vt == VT_BSTR) name = v.bstrVal;
    VariantClear(&v);
    return name;
}

// Friendly names of the video input category, and the camera's moniker if it is listed.
HRESULT EnumerateCameras(std::vector<std::wstring>* names, IMoniker** camera) {
    qz::ComPtr<ICreateDevEnum> devices;
    HRESULT hr = CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER,
                                  IID_ICreateDevEnum, devices.put_void());
    if (FAILED(hr)) return hr;
    qz::ComPtr<IEnumMoniker> monikers;
    hr = devices->CreateClassEnumerator(CLSID_VideoInputDeviceCategory, monikers.put(), 0);
    // S_FALSE means an empty category, with no enumerator.
    if (hr != S_OK) return hr == S_FALSE ? HRESULT_FROM_WIN32(ERROR_NOT_FOUND) : hr;
    for (;;) {
        qz::ComPtr<IMoniker> moniker;
        // S_FALSE is the end of the list.
        if (monikers->Next(1, moniker.put(), nullptr) != S_OK) break;
        std::wstring name = FriendlyName(moniker.get());
        if (name == kFriendlyName && camera && !*camera) {
            *camera = moniker.get();
            (*camera)->AddRef();
        }
        names->push_back(name);
    }
    return S_OK;
}

// CoFreeUnusedLibraries keeps a module whose ThreadingModel is "Both" for ten minutes after it
// first answers DllCanUnloadNow with S_OK (Wine as Windows); a delay of 0 asks the same question
// and unloads at once.
void FreeUnusedLibraries() {
    CoFreeUnusedLibrariesEx(0, 0);
}

// Run answers S_FALSE under Wine while the graph is still changing state.
HRESULT RunAndWait(IMediaControl* control) {
    HRESULT hr = control->Run();
    if (FAILED(hr)) return hr;
    return qz_test::WaitForGraphState(control, State_Running);
}

bool WaitForSamples(const SampleCounter& counter, long wanted, DWORD timeoutMs) {
    for (DWORD waited = 0; waited < timeoutMs; waited += 20) {
        if (counter.samples() >= wanted) return true;
        Sleep(20);
    }
    return counter.samples() >= wanted;
}

class CaptureGraph : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(m_com.hr(), S_OK);
        m_hadCounter = Counter::Read(&m_savedCounter);
        HKEY key = nullptr;
        m_hadVendorKey =
            RegOpenKeyExW(HKEY_CURRENT_USER, kVendorKey, 0, KEY_READ, &key) == ERROR_SUCCESS;
        if (key) RegCloseKey(key);
    }
    void TearDown() override {
        if (m_hadCounter) {
            Counter::Write(m_savedCounter);
        } else if (!m_hadVendorKey) {
            RegDeleteTreeW(HKEY_CURRENT_USER, kVendorKey);
        } else {
            RegDeleteKeyValueW(HKEY_CURRENT_USER, kCounterKey, kCounterValue);
        }
    }

    qz::ComApartment m_com{COINIT_APARTMENTTHREADED};
    bool m_hadCounter = false;
    bool m_hadVendorKey = false;
    DWORD m_savedCounter = 0;
};

TEST_F(CaptureGraph, ListsTheCameraInTheVideoInputCategoryOnce) {
    std::vector<std::wstring> names;
    qz::ComPtr<IMoniker> camera;
    ASSERT_EQ(EnumerateCameras(&names, camera.put()), S_OK);
    int listed = 0;
    for (const auto& name : names) listed += name == kFriendlyName;
    EXPECT_EQ(listed, 1);
    EXPECT_TRUE(camera);
}

// How the application asks the builder to render the camera.
struct Route {
    const char* name;
    const GUID* category;  // null: the capture pin itself, found by its category, as the source
};
const Route kRoutes[] = {
    {"capture", &PIN_CATEGORY_CAPTURE},
    {"preview", &PIN_CATEGORY_PREVIEW},
    {"pin", nullptr},
};

class CaptureRoute : public CaptureGraph, public ::testing::WithParamInterface<Route> {};

// Run, stop, run again and release through the capture graph builder: the counter goes up for
// the one camera instance and back down, the frame clock restarts with each run, and once all
// is released COM can unload the module.
TEST_P(CaptureRoute, StreamsRestartsAndUnloads) {
    const Route route = GetParam();
    const char* dumpDir = std::getenv("QZ_DUMP_DIR");
    ASSERT_TRUE(Counter::Write(3));
    SampleCounter samples;
    {
        std::vector<std::wstring> names;
        qz::ComPtr<IMoniker> moniker;
        ASSERT_EQ(EnumerateCameras(&names, moniker.put()), S_OK);
        ASSERT_TRUE(moniker);

        qz::ComPtr<IBaseFilter> camera;
        ASSERT_EQ(moniker->BindToObject(nullptr, nullptr, IID_IBaseFilter, camera.put_void()),
                  S_OK);
        // A live camera keeps its module.
        FreeUnusedLibraries();
        EXPECT_NE(GetModuleHandleW(kModuleName), nullptr);
        DWORD counter = 0;
        ASSERT_TRUE(Counter::Read(&counter));
        EXPECT_EQ(counter, 4u);

        qz::ComPtr<IGraphBuilder> graph;
        ASSERT_EQ(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER,
                                   IID_IGraphBuilder, graph.put_void()),
                  S_OK);
        qz::ComPtr<ICaptureGraphBuilder2> builder;
        ASSERT_EQ(CoCreateInstance(CLSID_CaptureGraphBuilder2, nullptr, CLSCTX_INPROC_SERVER,
                                   IID_ICaptureGraphBuilder2, builder.put_void()),
                  S_OK);
        ASSERT_EQ(builder->SetFiltergraph(graph.get()), S_OK);

        qz::ComPtr<IBaseFilter> grabberFilter, nullRenderer;
        ASSERT_EQ(CoCreateInstance(CLSID_SampleGrabber, nullptr, CLSCTX_INPROC_SERVER,
                                   IID_IBaseFilter, grabberFilter.put_void()),
                  S_OK);
        ASSERT_EQ(CoCreateInstance(CLSID_NullRenderer, nullptr, CLSCTX_INPROC_SERVER,
                                   IID_IBaseFilter, nullRenderer.put_void()),
                  S_OK);
        qz::ComPtr<ISampleGrabber> grabber;
        ASSERT_EQ(grabberFilter->QueryInterface(IID_ISampleGrabber, grabber.put_void()), S_OK);
        AM_MEDIA_TYPE wanted = {};
        wanted.majortype = MEDIATYPE_Video;
        wanted.subtype = MEDIASUBTYPE_RGB24;
        ASSERT_EQ(grabber->SetMediaType(&wanted), S_OK);
        ASSERT_EQ(grabber->SetCallback(&samples, 0), S_OK);

        ASSERT_EQ(graph->AddFilter(camera.get(), kFriendlyName), S_OK);
        ASSERT_EQ(graph->AddFilter(grabberFilter.get(), L"Grabber"), S_OK);
        // The capture pin is found by its category (the pin's IKsPropertySet). Given the filter
        // and the capture or preview category, Wine 8's builder puts a Smart Tee behind a filter
        // without a preview pin; that tee copies each sample into another buffer of the
        // allocator that holds the sample, so the camera must offer more than one.
        qz::ComPtr<IPin> capturePin;
        ASSERT_EQ(builder->FindPin(camera.get(), PINDIR_OUTPUT, &PIN_CATEGORY_CAPTURE,
                                   &MEDIATYPE_Video, FALSE, 0, capturePin.put()),
                  S_OK);
        ASSERT_EQ(graph->AddFilter(nullRenderer.get(), L"Null"), S_OK);
        if (route.category != nullptr) {
            ASSERT_GE(builder->RenderStream(route.category, &MEDIATYPE_Video, camera.get(),
                                            grabberFilter.get(), nullRenderer.get()),
                      S_OK);
        } else {
            ASSERT_GE(builder->RenderStream(nullptr, &MEDIATYPE_Video, capturePin.get(),
                                            grabberFilter.get(), nullRenderer.get()),
                      S_OK);
        }

        // The connection is the camera's default: 1980 x 1080 RGB24, bottom-up.
        AM_MEDIA_TYPE connected = {};
        ASSERT_EQ(grabber->GetConnectedMediaType(&connected), S_OK);
        EXPECT_TRUE(connected.subtype == MEDIASUBTYPE_RGB24);
        ASSERT_TRUE(connected.formattype == FORMAT_VideoInfo);
        ASSERT_GE(connected.cbFormat, sizeof(VIDEOINFOHEADER));
        const VIDEOINFOHEADER* vih = reinterpret_cast<const VIDEOINFOHEADER*>(connected.pbFormat);
        EXPECT_EQ(vih->bmiHeader.biWidth, 1980);
        EXPECT_EQ(vih->bmiHeader.biHeight, 1080);
        EXPECT_EQ(vih->bmiHeader.biSizeImage, 6415200u);
        EXPECT_EQ(vih->AvgTimePerFrame, 666666);
        const long imageBytes = static_cast<long>(vih->bmiHeader.biSizeImage);
        const LONG width = vih->bmiHeader.biWidth, height = vih->bmiHeader.biHeight;
        CoTaskMemFree(connected.pbFormat);
        vih = nullptr;
        if (connected.pUnk) connected.pUnk->Release();

        qz::ComPtr<IMediaControl> control;
        ASSERT_EQ(graph->QueryInterface(IID_IMediaControl, control.put_void()), S_OK);
        for (int run = 0; run < 2; ++run) {
            SCOPED_TRACE(run == 0 ? "first run" : "second run");
            samples.StartRun(imageBytes, width * 3, height, dumpDir != nullptr ? 6 : 0);
            ASSERT_EQ(RunAndWait(control.get()), S_OK);
            EXPECT_TRUE(WaitForSamples(samples, 6, 10000)) << samples.samples() << " samples";
            ASSERT_EQ(control->Stop(), S_OK);
            if (dumpDir != nullptr) {
                const std::string path = std::string(dumpDir) + "\\" + route.name + "-run" +
                                         std::to_string(run) + ".raw";
                EXPECT_TRUE(samples.Dump(path)) << path;
                EXPECT_EQ(samples.m_keptCount, 6);
            }
            EXPECT_EQ(samples.m_wrongLength, 0);
            // Every start of production begins the stream times at the graph's stream time
            // again (the slot it is in, before 0 while the graph's start time is still ahead, a
            // fraction of a second), and the media times at 0.
            if (route.category == &PIN_CATEGORY_PREVIEW) {
                // A Smart Tee's preview output removes the sample times, so that a renderer
                // shows each sample at once.
                EXPECT_EQ(samples.m_timeResult, VFW_E_SAMPLE_TIME_NOT_SET);
            } else {
                EXPECT_EQ(samples.m_timeResult, S_OK);
                EXPECT_LE(samples.m_firstStart, 0);
                EXPECT_GT(samples.m_firstStart, -10000000);
                EXPECT_EQ(samples.m_firstStart % 660000, 0) << "on the interval grid";
                EXPECT_EQ(samples.m_firstEnd, samples.m_firstStart + 666666);
            }
            EXPECT_EQ(samples.m_mediaTimeResult, S_OK);
            EXPECT_EQ(samples.m_firstMediaStart, 0);
            EXPECT_EQ(samples.m_firstMediaEnd, 1);
        }
        // Nothing arrives once stopped.
        long stoppedAt = samples.samples();
        Sleep(300);
        EXPECT_EQ(samples.samples(), stoppedAt);
        ASSERT_EQ(grabber->SetCallback(nullptr, 0), S_OK);
    }
    DWORD counter = 0;
    ASSERT_TRUE(Counter::Read(&counter));
    EXPECT_EQ(counter, 3u);
    FreeUnusedLibraries();
    EXPECT_EQ(GetModuleHandleW(kModuleName), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Routes, CaptureRoute, ::testing::ValuesIn(kRoutes),
                         [](const ::testing::TestParamInfo<Route>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace qz_test
