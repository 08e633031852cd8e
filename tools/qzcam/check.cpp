// qzcam check: the camera opened the way an application opens it (the system device enumerator,
// a filter graph of its own, a sink of its own), streamed for a few seconds, and judged: the
// size and rate, how many samples were black and how many showed a picture, and, when the
// companion is `qzfeed --age-code`, how old the pictures were when they arrived.
#include <windows.h>

#include <dshow.h>

#include <algorithm>
#include <cstdint>
#include <cwchar>
#include <string>

#include "tools/qzcam/commands.h"
#include "tools/qzcam/sink.h"
#include "win32/owners.h"

namespace qzcam {
namespace {

constexpr int kDefaultSeconds = 5;
// Also bounds the arithmetic in Check: 600 s gives a Sleep of 600000 ms and room for 600 * 120 +
// 16 = 72016 ages.
constexpr int kMaxSeconds = 600;

// Pairs CoUninitialize with a successful CoInitializeEx. S_FALSE counts as success and must be
// balanced too, while a refusal such as RPC_E_CHANGED_MODE must not be. Copying is deleted because
// a copy would uninitialise a second time.
class Apartment {
  public:
    Apartment() : m_hr(CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}
    ~Apartment() {
        if (SUCCEEDED(m_hr)) CoUninitialize();
    }
    Apartment(const Apartment&) = delete;
    Apartment& operator=(const Apartment&) = delete;
    HRESULT hr() const { return m_hr; }

  private:
    HRESULT m_hr;
};

// A string property of a device's property bag, or empty.
std::wstring Property(IPropertyBag* bag, const wchar_t* name) {
    VARIANT value;
    VariantInit(&value);
    std::wstring text;
    if (SUCCEEDED(bag->Read(name, &value, nullptr)) && value.vt == VT_BSTR && value.bstrVal) {
        text = value.bstrVal;
    }
    // Frees the BSTR the bag returned, which is why the text was copied out first. It also clears
    // a value of another type, for which the result stays empty.
    VariantClear(&value);
    return text;
}

// The camera among the video input devices, by its CLSID (the name is the user's to see; another
// device could carry it). Null when it is not listed.
qz::ComPtr<IMoniker> FindCamera(HRESULT* hr) {
    // The returned pointer is the answer, not *hr: when the list is walked to its end without a
    // match, *hr is still S_OK.
    qz::ComPtr<ICreateDevEnum> devices;
    *hr = CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER,
                           IID_ICreateDevEnum, devices.put_void());
    if (FAILED(*hr)) return {};
    qz::ComPtr<IEnumMoniker> category;
    *hr = devices->CreateClassEnumerator(CLSID_VideoInputDeviceCategory, category.put(), 0);
    if (*hr != S_OK) return {};  // S_FALSE: the category is empty
    for (;;) {
        // A new pointer on each turn releases the previous device before the next is fetched.
        qz::ComPtr<IMoniker> device;
        if (category->Next(1, device.put(), nullptr) != S_OK) return {};
        qz::ComPtr<IPropertyBag> bag;
        if (FAILED(device->BindToStorage(nullptr, nullptr, IID_IPropertyBag, bag.put_void()))) {
            // A device whose properties cannot be read is passed over, so it does not end the
            // search for the others.
            continue;
        }
        if (_wcsicmp(Property(bag.get(), L"CLSID").c_str(), kFilterClsid) == 0) return device;
    }
}

// Returns the first pin that reports itself as an output, or null when the pins cannot be
// enumerated or none is an output.
qz::ComPtr<IPin> OutputPin(IBaseFilter* filter) {
    qz::ComPtr<IEnumPins> pins;
    if (FAILED(filter->EnumPins(pins.put()))) return {};
    for (;;) {
        qz::ComPtr<IPin> pin;
        if (pins->Next(1, pin.put(), nullptr) != S_OK) return {};
        PIN_DIRECTION direction = PINDIR_INPUT;
        if (SUCCEEDED(pin->QueryDirection(&direction)) && direction == PINDIR_OUTPUT) return pin;
    }
}

// Accepts nothing but "--seconds N" pairs; with several, the last wins, and with no arguments the
// default stands. On false, *seconds may already hold a value from an earlier pair, so the caller
// must not use it.
bool ParseSeconds(const Args& args, int* seconds) {
    *seconds = kDefaultSeconds;
    size_t i = 0;
    while (i < args.size()) {
        if (args[i] != L"--seconds" || i + 1 >= args.size()) return false;
        const std::wstring& value = args[i + 1];
        wchar_t* end = nullptr;
        const long n = std::wcstol(value.c_str(), &end, 10);
        // Rejects text without digits, trailing characters as in "5s", and values outside 1 to
        // kMaxSeconds. A number too large for long comes back from wcstol as LONG_MAX and fails
        // the same range test.
        if (end == value.c_str() || *end != L'\0' || n < 1 || n > kMaxSeconds) return false;
        *seconds = int(n);
        i += 2;
    }
    return true;
}

// Takes the ages by value because it sorts them. With an even count the median is the upper of the
// middle two: for 10, 20, 30 and 40 ms, index 4 / 2 = 2 gives 30 ms.
void AgeLine(std::vector<int64_t> ages, long pictures) {
    if (ages.empty()) {
        Line("picture age: unknown (no age code in the pictures; `qzfeed --age-code` draws one)");
        return;
    }
    std::sort(ages.begin(), ages.end());
    Line("picture age: median %lld ms, worst %lld ms, best %lld ms, over %zu of %ld pictures",
         static_cast<long long>(ages[ages.size() / 2]), static_cast<long long>(ages.back()),
         static_cast<long long>(ages.front()), ages.size(), pictures);
}

}  // namespace

int Check(const Args& args) {
    int seconds = kDefaultSeconds;
    if (!ParseSeconds(args, &seconds)) {
        Line("usage: qzcam check [--seconds N]    (N from 1 to %d, default %d)", kMaxSeconds,
             kDefaultSeconds);
        return kUsage;
    }
    // Declared ahead of every COM pointer below, so it is destroyed after them: their last Release
    // calls must come before CoUninitialize.
    Apartment com;
    if (FAILED(com.hr())) {
        Line("camera: COM did not start (0x%08lx)", static_cast<unsigned long>(com.hr()));
        return kNoStream;
    }
    HRESULT hr = S_OK;
    const qz::ComPtr<IMoniker> device = FindCamera(&hr);
    if (!device) {
        Line(
            "camera: not found: %s is not among the video input devices of %d-bit "
            "applications (not registered in the %d-bit view? `qzcam status` tells)",
            Utf8(kFriendlyName).c_str(), kBits, kBits);
        return kNotInstalled;
    }
    qz::ComPtr<IBaseFilter> camera;
    // The search only read the moniker's properties; this is the step that creates the filter, so
    // a listed camera can still fail here.
    hr = device->BindToObject(nullptr, nullptr, IID_IBaseFilter, camera.put_void());
    if (FAILED(hr)) {
        Line("camera: listed, but it cannot be created (0x%08lx: is its DLL there?)",
             static_cast<unsigned long>(hr));
        return kNotInstalled;
    }
    Line("camera: %s, %d-bit, created through the system device enumerator",
         Utf8(kFriendlyName).c_str(), kBits);

    qz::ComPtr<IGraphBuilder> graph;
    hr = CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                          graph.put_void());
    // Room for every picture's age at up to 120 samples a second.
    qz::ComPtr<Sink> sink(new (std::nothrow) Sink(size_t(seconds) * 120 + 16));
    qz::ComPtr<IPin> output = OutputPin(camera.get());
    if (SUCCEEDED(hr) && (!sink || !output)) hr = E_OUTOFMEMORY;
    // Each step runs only if the ones before it succeeded, so hr keeps the first failure for the
    // message below. Both filters must be in the graph before their pins can be connected.
    if (SUCCEEDED(hr)) hr = graph->AddFilter(camera.get(), kFriendlyName);
    if (SUCCEEDED(hr)) hr = graph->AddFilter(sink.get(), L"qzcam check");
    if (SUCCEEDED(hr)) hr = graph->Connect(output.get(), static_cast<IPin*>(sink.get()));
    if (FAILED(hr)) {
        Line("stream: the camera could not be connected to a sink (0x%08lx)",
             static_cast<unsigned long>(hr));
        return kNoStream;
    }
    const VIDEOINFOHEADER* format = sink->Format();
    // Connect may place other filters between the two pins, so its success does not settle what
    // the sink received. The format is read below and must not be null.
    if (format == nullptr) {
        Line("stream: the graph connected the camera to something other than the sink");
        return kNoStream;
    }
    // AvgTimePerFrame is in units of 100 ns: 333333 gives 1e7 / 333333, printed as 30.00. Zero or
    // less prints 0.00 and avoids the division.
    Line("format: %ldx%ld RGB24, %.2f frames per second asked", format->bmiHeader.biWidth,
         format->bmiHeader.biHeight,
         format->AvgTimePerFrame > 0 ? 1e7 / double(format->AvgTimePerFrame) : 0.0);

    qz::ComPtr<IMediaControl> control;
    hr = graph->QueryInterface(IID_IMediaControl, control.put_void());
    if (SUCCEEDED(hr)) hr = control->Run();
    if (FAILED(hr)) {
        Line("stream: the graph did not run (0x%08lx)", static_cast<unsigned long>(hr));
        // A failed Run can leave some filters started, so the graph is stopped here as well. The
        // pointer is null when the IMediaControl query was what failed.
        if (control) control->Stop();
        return kNoStream;
    }
    const ULONGLONG started = GetTickCount64();
    // Streaming goes on in other threads while this one waits.
    Sleep(DWORD(seconds) * 1000);
    control->Stop();
    // Measured rather than taken from `seconds`, so it includes the time Stop took. The sleep of
    // at least a second keeps the divisor below from being zero.
    const double streamed = double(GetTickCount64() - started) / 1000.0;

    // The counts are read after Stop, so that the totals, the ages and the verdict describe the
    // same finished run.
    const long samples = sink->Samples();
    const long black = sink->BlackSamples();
    const long pictures = samples - black;
    Line("stream: %ld samples in %.1f s, %.1f per second", samples, streamed,
         double(samples) / streamed);
    Line("samples: %ld with a picture, %ld black", pictures, black);
    AgeLine(sink->Ages(), pictures);
    graph->RemoveFilter(sink.get());
    graph->RemoveFilter(camera.get());
    // Tested before the picture count, which is zero in this case too, so that a silent stream and
    // a black one get different exit codes. 150 samples with 150 black give kNoPicture; with 149
    // black, the single picture is enough for kOk.
    if (samples == 0) {
        Line("result: no sample arrived");
        return kNoStream;
    }
    if (pictures == 0) {
        Line(
            "result: no picture arrived: every sample was black (is a companion writing? "
            "`qzcam status` tells)");
        return kNoPicture;
    }
    Line("result: pictures arrived");
    return kOk;
}

}  // namespace qzcam
