// The Media Foundation source as Frame Server gets it: registered by the built QZCapture.dll,
// created by its CLSID through COM from the registry, driven call by call and through Wine's
// source reader. No feed is made here, so every picture is black.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "mf/video_formats.h"
#include "tests/mf/mf_support.h"
#include "tests/server/camera_dll.h"
#include "tests/support/handle_count.h"

namespace qz_test {
namespace {

// One thirtieth of a second in 100 ns units: 10000000 / 30, rounded down.
constexpr LONGLONG kInterval30 = 333333;

// The DLL is registered once for the whole suite and unregistered after its last test, while each
// test gets its own COM apartment and its own Media Foundation start. Tests therefore share the
// registry entries but no source object.
class SourceCom : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(Dll().Complete()) << GetLastError();
        ASSERT_EQ(Dll().registerServer(), S_OK);
    }
    static void TearDownTestSuite() { EXPECT_EQ(Dll().UnregisterFromAThreadOfItsOwn(), S_OK); }

    void SetUp() override {
        // Any success code will do for COM, since S_FALSE only says that the thread was
        // initialised already. Media Foundation must answer S_OK.
        ASSERT_TRUE(SUCCEEDED(m_com.hr()));
        ASSERT_EQ(m_mf.hr(), S_OK);
    }

    // Goes through CoCreateInstance, so it works only while the suite's registration stands. A
    // failure is recorded without ending the test, because a function that returns a value cannot
    // use ASSERT. Callers must check for null before they go on.
    static qz::ComPtr<IMFMediaSource> NewSource() {
        qz::ComPtr<IMFMediaSource> source;
        const HRESULT hr =
            CoCreateInstance(CLSID_LingavoxMediaSource, nullptr, CLSCTX_INPROC_SERVER,
                             IID_IMFMediaSource, source.put_void());
        EXPECT_EQ(hr, S_OK) << std::hex << hr;
        return source;
    }

    // The order of these two members matters: destruction runs backwards, so Media Foundation is
    // shut down before the COM apartment closes.
    qz::ComApartment m_com{COINIT_MULTITHREADED};
    MfScope m_mf;
};

TEST_F(SourceCom, RegisteredInTheMachineClassesWithThreadingModelBoth) {
    wchar_t clsid[64] = {};
    StringFromGUID2(CLSID_LingavoxMediaSource, clsid, 64);
    const std::wstring key =
        std::wstring(L"Software\\Classes\\CLSID\\") + clsid + L"\\InprocServer32";
    wchar_t data[MAX_PATH] = {};
    // RegGetValueW reads this as the buffer's size in bytes and overwrites it with the size of the
    // value it found. It must be set again before the second query, or that call would see only
    // the length of the path.
    DWORD bytes = sizeof(data);
    ASSERT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), nullptr, RRF_RT_REG_SZ, nullptr, data,
                           &bytes),
              ERROR_SUCCESS);
    // The registered path must be that of the module loaded here. Otherwise COM would create
    // sources from another copy, and asking this module whether it may unload would say nothing
    // about them.
    EXPECT_EQ(std::wstring(data), LoadedPath(Dll().module));
    bytes = sizeof(data);
    ASSERT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), L"ThreadingModel", RRF_RT_REG_SZ,
                           nullptr, data, &bytes),
              ERROR_SUCCESS);
    // "Both" lets COM create the object directly in the caller's apartment, whether single or
    // multithreaded, with no proxy between.
    EXPECT_STREQ(data, L"Both");
}

TEST_F(SourceCom, AnswersWhatFrameServerAsksOfACustomSource) {
    qz::ComPtr<IMFMediaSource> source = NewSource();
    ASSERT_TRUE(source);
    const IID interfaces[] = {
        IID_IMFMediaEventGenerator,    IID_IMFMediaSource, IID_IMFMediaSourceEx,
        kIidQzMFMediaSource2,          kIidQzKsControl,    IID_IMFGetService,
        kIidQzMFSampleAllocatorControl};
    for (const IID& iid : interfaces) {
        qz::ComPtr<IUnknown> unknown;
        EXPECT_EQ(source->QueryInterface(iid, unknown.put_void()), S_OK);
    }
    DWORD characteristics = 0;
    EXPECT_EQ(source->GetCharacteristics(&characteristics), S_OK);
    // Compared for equality, so no pause or seek flag may be set besides. That agrees with Pause()
    // being refused in every state in the state machine test.
    EXPECT_EQ(characteristics, DWORD(MFMEDIASOURCE_IS_LIVE));

    qz::ComPtr<IQzKsControl> ks;
    ASSERT_EQ(source->QueryInterface(kIidQzKsControl, ks.put_void()), S_OK);
    // Starts at 7 so that the check for 0 below proves that the refused call cleared it.
    ULONG returned = 7;
    unsigned char property[24] = {};
    EXPECT_EQ(ks->KsProperty(reinterpret_cast<QzKsIdentifier*>(property), sizeof property, nullptr,
                             0, &returned),
              HRESULT_FROM_WIN32(ERROR_SET_NOT_FOUND));
    EXPECT_EQ(returned, 0u);
    // Methods and events get the same answer even with null arguments, so the refusal may not
    // depend on reading them.
    EXPECT_EQ(ks->KsMethod(nullptr, 0, nullptr, 0, &returned),
              HRESULT_FROM_WIN32(ERROR_SET_NOT_FOUND));
    EXPECT_EQ(ks->KsEvent(nullptr, 0, nullptr, 0, &returned),
              HRESULT_FROM_WIN32(ERROR_SET_NOT_FOUND));

    qz::ComPtr<IMFGetService> services;
    ASSERT_EQ(source->QueryInterface(IID_IMFGetService, services.put_void()), S_OK);
    qz::ComPtr<IUnknown> service;
    EXPECT_EQ(services->GetService(GUID_NULL, IID_IUnknown, service.put_void()),
              MF_E_UNSUPPORTED_SERVICE);

    qz::ComPtr<IQzMFSampleAllocatorControl> allocator;
    ASSERT_EQ(source->QueryInterface(kIidQzMFSampleAllocatorControl, allocator.put_void()), S_OK);
    // Both outputs start at values that are not the expected answers, so the usage checked below
    // must have been written by the call. Stream 0 is the only valid stream number.
    DWORD input = 9;
    int usage = -1;
    EXPECT_EQ(allocator->GetAllocatorUsage(0, &input, &usage), S_OK);
    EXPECT_EQ(usage, kQzUsesCustomAllocator);
    EXPECT_EQ(allocator->GetAllocatorUsage(1, &input, &usage), MF_E_INVALIDSTREAMNUMBER);

    // The stream's device attributes, on the source's view of it and on its descriptor.
    qz::ComPtr<IMFMediaSourceEx> ex;
    ASSERT_EQ(source->QueryInterface(IID_IMFMediaSourceEx, ex.put_void()), S_OK);
    qz::ComPtr<IMFAttributes> attributes;
    ASSERT_EQ(ex->GetStreamAttributes(0, attributes.put()), S_OK);
    qz::ComPtr<IMFPresentationDescriptor> pd;
    ASSERT_EQ(source->CreatePresentationDescriptor(pd.put()), S_OK);
    BOOL selected = FALSE;
    qz::ComPtr<IMFStreamDescriptor> sd;
    ASSERT_EQ(pd->GetStreamDescriptorByIndex(0, &selected, sd.put()), S_OK);
    // The stream is selected by default, which lets the other tests pass an unmodified descriptor
    // to Start() and still get a stream.
    EXPECT_TRUE(selected);
    // A client may read these attributes from either place, so both must carry the same set. The
    // fallback values differ from the expected ones, 99 against 0 for the id and 0 against 1 for
    // sharing, so a missing attribute fails the test instead of passing by its default.
    for (IMFAttributes* a : {attributes.get(), static_cast<IMFAttributes*>(sd.get())}) {
        GUID category = GUID_NULL;
        EXPECT_EQ(a->GetGUID(QZ_MF_DEVICESTREAM_STREAM_CATEGORY, &category), S_OK);
        EXPECT_TRUE(category == QZ_PINNAME_VIDEO_CAPTURE);
        EXPECT_EQ(MFGetAttributeUINT32(a, QZ_MF_DEVICESTREAM_STREAM_ID, 99), 0u);
        EXPECT_EQ(MFGetAttributeUINT32(a, QZ_MF_DEVICESTREAM_FRAMESERVER_SHARED, 0), 1u);
        EXPECT_EQ(MFGetAttributeUINT32(a, QZ_MF_DEVICESTREAM_ATTRIBUTE_FRAMESOURCE_TYPES, 0),
                  kQzFrameSourceTypesColor);
    }
    qz::ComPtr<IMFAttributes> none;
    EXPECT_EQ(ex->GetStreamAttributes(1, none.put()), MF_E_INVALIDSTREAMNUMBER);
    // Whoever uses a media source has to shut it down; releasing the last pointer is not a
    // replacement for that.
    EXPECT_EQ(source->Shutdown(), S_OK);
}

// Every call in order, with what it answers and the events it leaves on the source and the
// stream. The stream comes from MENewStream.
TEST_F(SourceCom, StateMachineAndEvents) {
    qz::ComPtr<IMFMediaSource> source = NewSource();
    ASSERT_TRUE(source);
    qz::ComPtr<IMFMediaSourceEx> ex;
    ASSERT_EQ(source->QueryInterface(IID_IMFMediaSourceEx, ex.put_void()), S_OK);
    qz::ComPtr<IQzMFMediaSource2> source2;
    ASSERT_EQ(source->QueryInterface(kIidQzMFMediaSource2, source2.put_void()), S_OK);
    qz::ComPtr<IMFPresentationDescriptor> pd;
    ASSERT_EQ(source->CreatePresentationDescriptor(pd.put()), S_OK);
    PROPVARIANT empty;
    // An empty start position means "from the current position". The VT_I4 one below is there for
    // its type alone; its value plays no part.
    PropVariantInit(&empty);
    PROPVARIANT i4;
    PropVariantInit(&i4);
    i4.vt = VT_I4;
    // Any GUID other than GUID_NULL serves as a foreign time format; this one is simply at hand.
    const GUID otherFormat = MF_MT_SUBTYPE;
    qz::ComPtr<IMFMediaStream> stream;
    qz::ComPtr<IMFAttributes> token;
    ASSERT_EQ(MFCreateAttributes(token.put(), 1), S_OK);

    // The calls capture `stream` by reference and look at it only when run. The table can thus be
    // built while it is still null and use the stream that a later Start announces.
    struct Step {
        const char* name;
        std::function<HRESULT()> call;
        HRESULT expected;
        std::vector<MediaEventType> sourceEvents;
        std::vector<MediaEventType> streamEvents;
    };
    const auto start = [&] { return source->Start(pd.get(), nullptr, &empty); };
    // The order is part of the test, since each step starts from the state the one before it left.
    // The first Start announces a new stream and later ones an updated stream, even after a Stop.
    // Refused calls queue nothing and change nothing: after two refused Starts, Stop still reports
    // a stream that was running.
    const Step steps[] = {
        {"Stop before any Start", [&] { return source->Stop(); }, S_OK, {MESourceStopped}, {}},
        {"Start", start, S_OK, {MENewStream, MESourceStarted}, {MEStreamStarted}},
        {"Pause", [&] { return source->Pause(); }, MF_E_INVALID_STATE_TRANSITION, {}, {}},
        {"Start while started", start, S_OK, {MEUpdatedStream, MESourceStarted}, {MEStreamStarted}},
        {"Start at a position of another type",
         [&] { return source->Start(pd.get(), nullptr, &i4); },
         MF_E_UNSUPPORTED_TIME_FORMAT,
         {},
         {}},
        {"Start in another time format",
         [&] { return source->Start(pd.get(), &otherFormat, &empty); },
         MF_E_UNSUPPORTED_TIME_FORMAT,
         {},
         {}},
        {"Stop", [&] { return source->Stop(); }, S_OK, {MESourceStopped}, {MEStreamStopped}},
        {"RequestSample when stopped",
         [&] { return stream->RequestSample(nullptr); },
         MF_E_MEDIA_SOURCE_WRONGSTATE,
         {},
         {}},
        {"Pause when stopped",
         [&] { return source->Pause(); },
         MF_E_INVALID_STATE_TRANSITION,
         {},
         {}},
        {"Start again", start, S_OK, {MEUpdatedStream, MESourceStarted}, {MEStreamStarted}},
        {"Shutdown", [&] { return source->Shutdown(); }, S_OK, {}, {}},
    };
    for (const Step& step : steps) {
        // Only the first two steps run without a stream. From then on a missing one must end the
        // test before a call dereferences it.
        if (std::string(step.name) != "Stop before any Start" &&
            std::string(step.name) != "Start") {
            ASSERT_TRUE(stream) << step.name;
        }
        EXPECT_EQ(step.call(), step.expected) << step.name;
        // From here on GetEvent answers MF_E_SHUTDOWN, so there are no queues left to compare.
        if (std::string(step.name) == "Shutdown") break;
        // Taken without waiting, so a call must have queued its events by the time it returns.
        const std::vector<Event> sourceEvents = TakeEvents(source.get());
        EXPECT_EQ(Types(sourceEvents), step.sourceEvents) << step.name;
        for (const Event& e : sourceEvents) {
            EXPECT_EQ(e.status, S_OK) << step.name;
            if (e.type == MENewStream || e.type == MEUpdatedStream) {
                ASSERT_TRUE(e.unknown) << step.name;
                qz::ComPtr<IMFMediaStream> announced;
                ASSERT_EQ(e.unknown->QueryInterface(IID_IMFMediaStream, announced.put_void()),
                          S_OK);
                // Restarting must hand out the same stream object, so a client that kept the
                // pointer from the first Start can go on using it.
                if (stream) {
                    EXPECT_EQ(announced.get(), stream.get()) << "one stream object";
                }
                stream = std::move(announced);
            }
        }
        if (stream) {
            EXPECT_EQ(Types(TakeEvents(stream.get())), step.streamEvents) << step.name;
        }

        // While started, a request is answered by one sample carrying its token.
        if (step.expected == S_OK && std::string(step.name).rfind("Start", 0) == 0) {
            ASSERT_EQ(stream->RequestSample(token.get()), S_OK) << step.name;
            // Samples arrive from the source in its own time, so this waits up to two seconds,
            // discarding events of other types on the way.
            qz::ComPtr<IMFMediaEvent> event = WaitForEvent(stream.get(), MEMediaSample, 2000);
            ASSERT_TRUE(event) << step.name << ": no sample";
            PROPVARIANT value;
            PropVariantInit(&value);
            ASSERT_EQ(event->GetValue(&value), S_OK);
            ASSERT_EQ(value.vt, VT_UNKNOWN);
            qz::ComPtr<IMFSample> sample;
            // The query takes a reference of its own, which keeps the sample alive once the
            // PROPVARIANT is cleared and drops its reference.
            ASSERT_EQ(value.punkVal->QueryInterface(IID_IMFSample, sample.put_void()), S_OK);
            PropVariantClear(&value);
            qz::ComPtr<IUnknown> carried;
            ASSERT_EQ(sample->GetUnknown(MFSampleExtension_Token, IID_IUnknown, carried.put_void()),
                      S_OK);
            // COM promises a stable pointer for an object only through IUnknown, so the token is
            // queried for it before the two are compared. Comparing with the IMFAttributes pointer
            // could fail for the same object.
            qz::ComPtr<IUnknown> tokenUnknown;
            token->QueryInterface(IID_IUnknown, tokenUnknown.put_void());
            EXPECT_EQ(carried.get(), tokenUnknown.get());
            LONGLONG duration = 0;
            EXPECT_EQ(sample->GetSampleDuration(&duration), S_OK);
            // No type was set, so this is the interval of entry 0, which runs at 30 frames per
            // second.
            EXPECT_EQ(duration, kInterval30);
            LONGLONG time = 0;
            EXPECT_EQ(sample->GetSampleTime(&time), S_OK);
            // The limit is one second in 100 ns units. A time counted from the start of the
            // stream, or taken from an unrelated clock, would miss it.
            EXPECT_LE(std::llabs(time - MFGetSystemTime()), 10000000) << "MFGetSystemTime's clock";
        }
    }

    // After Shutdown every call answers MF_E_SHUTDOWN, Shutdown itself included.
    ASSERT_TRUE(stream);
    // Interfaces can still be queried after Shutdown. Only the calls made through them are
    // refused.
    qz::ComPtr<IQzMFMediaStream2> stream2;
    ASSERT_EQ(stream->QueryInterface(kIidQzMFMediaStream2, stream2.put_void()), S_OK);
    qz::ComPtr<IMFMediaType> type;
    ASSERT_EQ(MFCreateMediaType(type.put()), S_OK);
    DWORD characteristics = 0;
    qz::ComPtr<IMFPresentationDescriptor> pd2;
    qz::ComPtr<IMFAttributes> attributes;
    qz::ComPtr<IMFMediaEvent> event;
    qz::ComPtr<IMFMediaSource> owner;
    qz::ComPtr<IMFStreamDescriptor> sd;
    int state = 0;
    qz::ComPtr<IQzKsControl> ks;
    ASSERT_EQ(source->QueryInterface(kIidQzKsControl, ks.put_void()), S_OK);
    qz::ComPtr<IMFGetService> services;
    ASSERT_EQ(source->QueryInterface(IID_IMFGetService, services.put_void()), S_OK);
    qz::ComPtr<IUnknown> service;
    qz::ComPtr<IQzMFSampleAllocatorControl> allocator;
    ASSERT_EQ(source->QueryInterface(kIidQzMFSampleAllocatorControl, allocator.put_void()), S_OK);
    DWORD input = 0;
    int usage = 0;
    // Several entries pass null or an empty media type, so the shutdown check has to come before
    // any check of arguments; otherwise they would answer with another error. The entries run
    // against a source already shut down and do not depend on one another.
    const std::pair<const char*, std::function<HRESULT()>> after[] = {
        {"Shutdown", [&] { return source->Shutdown(); }},
        {"Start", start},
        {"Stop", [&] { return source->Stop(); }},
        {"Pause", [&] { return source->Pause(); }},
        {"GetCharacteristics", [&] { return source->GetCharacteristics(&characteristics); }},
        {"CreatePresentationDescriptor",
         [&] { return source->CreatePresentationDescriptor(pd2.put()); }},
        {"GetEvent", [&] { return source->GetEvent(MF_EVENT_FLAG_NO_WAIT, event.put()); }},
        {"QueueEvent", [&] { return source->QueueEvent(MEUnknown, GUID_NULL, S_OK, nullptr); }},
        {"GetSourceAttributes", [&] { return ex->GetSourceAttributes(attributes.put()); }},
        {"GetStreamAttributes", [&] { return ex->GetStreamAttributes(0, attributes.put()); }},
        {"SetD3DManager", [&] { return ex->SetD3DManager(nullptr); }},
        {"SetMediaType", [&] { return source2->SetMediaType(0, type.get()); }},
        {"RequestSample", [&] { return stream->RequestSample(nullptr); }},
        {"GetMediaSource", [&] { return stream->GetMediaSource(owner.put()); }},
        {"GetStreamDescriptor", [&] { return stream->GetStreamDescriptor(sd.put()); }},
        {"stream GetEvent", [&] { return stream->GetEvent(MF_EVENT_FLAG_NO_WAIT, event.put()); }},
        {"SetStreamState", [&] { return stream2->SetStreamState(kQzStreamStateRunning); }},
        {"GetStreamState", [&] { return stream2->GetStreamState(&state); }},
        {"KsProperty", [&] { return ks->KsProperty(nullptr, 0, nullptr, 0, nullptr); }},
        {"KsMethod", [&] { return ks->KsMethod(nullptr, 0, nullptr, 0, nullptr); }},
        {"KsEvent", [&] { return ks->KsEvent(nullptr, 0, nullptr, 0, nullptr); }},
        {"GetService",
         [&] { return services->GetService(GUID_NULL, IID_IUnknown, service.put_void()); }},
        {"SetDefaultAllocator", [&] { return allocator->SetDefaultAllocator(0, nullptr); }},
        {"GetAllocatorUsage", [&] { return allocator->GetAllocatorUsage(0, &input, &usage); }},
    };
    for (const auto& [name, call] : after) EXPECT_EQ(call(), MF_E_SHUTDOWN) << name;
}

TEST_F(SourceCom, StreamStateStopsAndResumesTheStreamAlone) {
    qz::ComPtr<IMFMediaSource> source = NewSource();
    ASSERT_TRUE(source);
    // StartStream has already taken the events of the start, so the queues are empty from here.
    qz::ComPtr<IMFMediaStream> started = StartStream(source.get());
    ASSERT_TRUE(started);
    qz::ComPtr<IQzMFMediaStream2> stream;
    ASSERT_EQ(started->QueryInterface(kIidQzMFMediaStream2, stream.put_void()), S_OK);
    int state = -1;
    EXPECT_EQ(stream->GetStreamState(&state), S_OK);
    EXPECT_EQ(state, kQzStreamStateRunning);
    // A refused pause must leave the stream running; the calls below then stop and resume it
    // without touching the source.
    EXPECT_EQ(stream->SetStreamState(kQzStreamStatePaused), MF_E_INVALID_STATE_TRANSITION);
    EXPECT_EQ(stream->SetStreamState(kQzStreamStateStopped), S_OK);
    EXPECT_EQ(stream->GetStreamState(&state), S_OK);
    EXPECT_EQ(state, kQzStreamStateStopped);
    // The source was never stopped, so this refusal comes from the stream's own state. It is the
    // same code a stopped source gives.
    EXPECT_EQ(stream->RequestSample(nullptr), MF_E_MEDIA_SOURCE_WRONGSTATE);
    EXPECT_EQ(stream->SetStreamState(kQzStreamStateRunning), S_OK);
    // Clears what the state changes queued, so that the wait below begins with the answer to the
    // new request.
    TakeEvents(stream.get());
    EXPECT_EQ(stream->RequestSample(nullptr), S_OK);
    EXPECT_TRUE(WaitForEvent(stream.get(), MEMediaSample, 2000));
    EXPECT_EQ(source->Shutdown(), S_OK);
}

// Frame Server sets the type through IMFMediaSource2: a running stream changes at once, and
// types it does not offer are refused with the current one kept.
TEST_F(SourceCom, SetMediaTypeChangesTheRunningStream) {
    qz::ComPtr<IMFMediaSource> source = NewSource();
    ASSERT_TRUE(source);
    qz::ComPtr<IQzMFMediaSource2> source2;
    ASSERT_EQ(source->QueryInterface(kIidQzMFMediaSource2, source2.put_void()), S_OK);
    qz::ComPtr<IMFMediaStream> stream = StartStream(source.get());
    ASSERT_TRUE(stream);
    // Requests one sample and answers its length in bytes, or 0 if none came, which matches none
    // of the expected sizes. Every return spells out size_t because the lambda's return type is
    // deduced and all returns must agree. Each call consumes its own event, so requests do not
    // pile up between checks.
    const auto sampleBytes = [&] {
        EXPECT_EQ(stream->RequestSample(nullptr), S_OK);
        qz::ComPtr<IMFMediaEvent> event = WaitForEvent(stream.get(), MEMediaSample, 2000);
        if (!event) return size_t(0);
        PROPVARIANT value;
        PropVariantInit(&value);
        event->GetValue(&value);
        qz::ComPtr<IMFSample> sample;
        if (value.vt == VT_UNKNOWN) value.punkVal->QueryInterface(IID_IMFSample, sample.put_void());
        PropVariantClear(&value);
        return sample ? SampleBytes(sample.get()).size() : size_t(0);
    };
    // NV12 takes one and a half bytes a pixel, so 3110400 bytes here. This also shows that entry 0
    // is the type in force when none was set.
    EXPECT_EQ(sampleBytes(), size_t(1920) * 1080 * 3 / 2) << "entry 0: NV12 1920 x 1080";

    qz::ComPtr<IMFMediaType> yuy2;
    ASSERT_EQ(MFCreateMediaType(yuy2.put()), S_OK);
    // Only major type, subtype, frame size and rate are set. The source has to recognise an
    // offered type from these four, without stride or colour attributes.
    yuy2->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
    yuy2->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_YUY2);
    MFSetAttributeSize(yuy2.get(), MF_MT_FRAME_SIZE, 640, 480);
    MFSetAttributeRatio(yuy2.get(), MF_MT_FRAME_RATE, 15, 1);
    EXPECT_EQ(source2->SetMediaType(0, yuy2.get()), S_OK);
    // The very next request has the new size, 614400 bytes, with no Stop and Start between.
    EXPECT_EQ(sampleBytes(), size_t(640) * 480 * 2);

    qz::ComPtr<IMFMediaType> odd;
    ASSERT_EQ(MFCreateMediaType(odd.put()), S_OK);
    odd->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
    // Size and rate are those just accepted, so the subtype is the only reason for a refusal.
    odd->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_RGB24);
    MFSetAttributeSize(odd.get(), MF_MT_FRAME_SIZE, 640, 480);
    MFSetAttributeRatio(odd.get(), MF_MT_FRAME_RATE, 15, 1);
    EXPECT_EQ(source2->SetMediaType(0, odd.get()), MF_E_INVALIDMEDIATYPE);
    EXPECT_EQ(source2->SetMediaType(1, yuy2.get()), MF_E_INVALIDSTREAMNUMBER);
    // After both refusals the samples are still 614400 bytes; had the RGB24 type been taken, they
    // would be 921600.
    EXPECT_EQ(sampleBytes(), size_t(640) * 480 * 2);
    EXPECT_EQ(source->Shutdown(), S_OK);
}

// Each offered type through the source reader: the type it reports, samples of its size,
// duration and layout, black (no feed) in that layout.
TEST_F(SourceCom, EveryMediaTypeStreamsThroughTheSourceReader) {
    for (DWORD i = 0; i < qz::VideoFormatCount(); ++i) {
        const qz::VideoFormat& f = qz::VideoFormatAt(i);
        SCOPED_TRACE(testing::Message() << "type " << i << ": "
                                        << (f.layout == qz::PixelLayout::kNv12 ? "NV12 " : "YUY2 ")
                                        << f.width << "x" << f.height << "@" << f.framesPerSecond);
        // A new source for each type, because the reader shuts its source down when it goes and a
        // source shut down cannot be started again.
        qz::ComPtr<IMFMediaSource> source = NewSource();
        ASSERT_TRUE(source);
        qz::ComPtr<IMFMediaType> type;
        // The reader's native type index must follow the order of VideoFormatAt(), which the
        // checks below compare entry by entry.
        qz::ComPtr<IMFSourceReader> reader = ReaderAt(source.get(), i, &type);
        ASSERT_TRUE(reader);
        GUID subtype = GUID_NULL;
        UINT32 w = 0, h = 0, num = 0, den = 0;
        ASSERT_EQ(type->GetGUID(MF_MT_SUBTYPE, &subtype), S_OK);
        // Subtypes made from a FourCC carry it in the first field of the GUID, so that field is
        // enough to tell the layouts apart.
        EXPECT_EQ(subtype.Data1, qz::FourCc(f.layout));
        MFGetAttributeSize(type.get(), MF_MT_FRAME_SIZE, &w, &h);
        MFGetAttributeRatio(type.get(), MF_MT_FRAME_RATE, &num, &den);
        EXPECT_EQ(int32_t(w), f.width);
        EXPECT_EQ(int32_t(h), f.height);
        EXPECT_EQ(num, f.framesPerSecond);
        EXPECT_EQ(den, 1u);
        // The fallback 0 is none of the expected values, so an attribute that is missing fails
        // here too.
        EXPECT_EQ(MFGetAttributeUINT32(type.get(), MF_MT_YUV_MATRIX, 0),
                  UINT32(MFVideoTransferMatrix_BT601));
        EXPECT_EQ(MFGetAttributeUINT32(type.get(), MF_MT_VIDEO_NOMINAL_RANGE, 0),
                  UINT32(MFNominalRange_16_235));
        EXPECT_EQ(MFGetAttributeUINT32(type.get(), MF_MT_DEFAULT_STRIDE, 0), qz::DefaultStride(f));
        for (int n = 0; n < 2; ++n) {
            qz::ComPtr<IMFSample> sample = ReadOne(reader.get());
            ASSERT_TRUE(sample);
            LONGLONG duration = 0;
            sample->GetSampleDuration(&duration);
            EXPECT_EQ(duration, qz::FrameInterval(f));
            const std::vector<uint8_t> bytes = SampleBytes(sample.get());
            // An exact length rules out row padding. It is an ASSERT because the loop below finds
            // luma and chroma by position, which would be meaningless at another size.
            ASSERT_EQ(bytes.size(), qz::PictureBytes(f));
            const size_t luma = size_t(f.width) * f.height;
            size_t wrong = 0;
            for (size_t b = 0; b < bytes.size(); ++b) {
                // NV12 keeps all luma bytes first and the chroma after them, while YUY2
                // alternates, with luma at the even offsets. Black is luma 16 and chroma 128.
                // Mismatches are counted, so a wrong picture gives one failure line and not one
                // for each byte.
                const bool isY = f.layout == qz::PixelLayout::kNv12 ? b < luma : b % 2 == 0;
                wrong += bytes[b] != (isY ? 16 : 128);
            }
            EXPECT_EQ(wrong, 0u) << "not black";
        }
        reader.reset();
        // The reader shut the source down as it went.
        EXPECT_EQ(source->Shutdown(), MF_E_SHUTDOWN);
    }
}

// 30 frames per second pulled by a reader that asks as fast as it can: the rate over 10 s within
// 5 %, no sample before its due time, and after a reader that stalls for a second no burst.
TEST_F(SourceCom, PacesItselfAgainstAGreedyReaderAndDoesNotBurstAfterAStall) {
    qz::ComPtr<IMFMediaSource> source = NewSource();
    ASSERT_TRUE(source);
    // Entry 0 is NV12 1920 x 1080 at 30.
    qz::ComPtr<IMFSourceReader> reader = ReaderAt(source.get(), 0);
    ASSERT_TRUE(reader);
    std::vector<LONGLONG> times;
    const ULONGLONG begin = GetTickCount64();
    // ReadOne() returns only when a sample is there, so this loop runs as fast as the source lets
    // it and the source alone sets the pace.
    while (GetTickCount64() - begin < 10000) {
        qz::ComPtr<IMFSample> sample = ReadOne(reader.get());
        ASSERT_TRUE(sample);
        LONGLONG t = 0;
        sample->GetSampleTime(&t);
        times.push_back(t);
    }
    ASSERT_GT(times.size(), 10u);
    const double seconds = double(times.back() - times.front()) / 1e7;
    // n samples span n - 1 intervals: 301 samples over 10 s are 30.0 a second, not 30.1.
    const double rate = double(times.size() - 1) / seconds;
    std::printf("[ figures  ] %zu samples in %.3f s of sample time: %.2f per second\n",
                times.size(), seconds, rate);
    // The rate comes from the samples' own time stamps, and the count below from the wall clock.
    // Both are needed: right stamps delivered late, or wrong stamps delivered on time, would each
    // pass one of them. Either margin is 5 %.
    EXPECT_NEAR(rate, 30.0, 1.5);
    EXPECT_NEAR(double(times.size()), 300.0, 15.0);
    // Never early: sample i not before i intervals after the first (a re-anchor only moves
    // later); 10 ms for the first sample's own making, which its time includes.
    size_t early = 0;
    for (size_t i = 1; i < times.size(); ++i) {
        // For i = 30 the sample must lie at least 30 x 333333 - 100000 = 9899990 units, about 0.99
        // s, after the first.
        early += times[i] - times.front() < LONGLONG(i) * kInterval30 - 100000;
    }
    EXPECT_EQ(early, 0u);

    // Nobody reads for about 30 intervals. A source that tried to make up for the missed frames
    // would deliver them all at once afterwards.
    Sleep(1000);
    std::vector<LONGLONG> after;
    for (int n = 0; n < 15; ++n) {
        qz::ComPtr<IMFSample> sample = ReadOne(reader.get());
        ASSERT_TRUE(sample);
        LONGLONG t = 0;
        sample->GetSampleTime(&t);
        after.push_back(t);
    }
    // The reader may hold one sample made before the stall; those made after keep the pace from
    // the first of them (a burst would put a dozen within a few milliseconds). The margin of one
    // interval is for a loaded machine that makes one sample late.
    LONGLONG shortest = INT64_MAX;
    size_t burst = 0;
    // Starts at 2 because after[0] may date from before the stall, which makes after[1] the anchor
    // for the pace.
    for (size_t i = 2; i < after.size(); ++i) {
        shortest = std::min(shortest, after[i] - after[i - 1]);
        // With one interval of margin, sample 2 needs only to be no earlier than the anchor, while
        // sample 14 must come at least 12 intervals, about 400 ms, after it. A burst fails from
        // sample 3 on.
        burst += after[i] - after[1] < LONGLONG(i - 1) * kInterval30 - kInterval30;
    }
    std::printf("[ figures  ] after a 1 s stall: %zu samples over %.1f ms, shortest gap %.2f ms\n",
                after.size() - 1, double(after.back() - after[1]) / 1e4, double(shortest) / 1e4);
    EXPECT_EQ(burst, 0u) << "a burst after the stall";
}

TEST_F(SourceCom, ShutdownWhileRequestsArriveIsSafe) {
    // Each round uses a new source, and the delay of 0 to 4 ms before Shutdown moves the moment at
    // which it meets the requests.
    for (int round = 0; round < 20; ++round) {
        qz::ComPtr<IMFMediaSource> source = NewSource();
        ASSERT_TRUE(source);
        qz::ComPtr<IMFMediaStream> stream = StartStream(source.get());
        ASSERT_TRUE(stream);
        std::atomic<bool> go{false};
        std::atomic<int> unexpected{0};
        std::vector<std::thread> askers;
        // The threads wait for `go`, so all three are asking when the shutdown comes. They hold
        // references to locals of this round, so they must be joined before the round ends.
        for (int t = 0; t < 3; ++t) {
            askers.emplace_back([&] {
                while (!go.load()) Sleep(0);
                for (;;) {
                    // Until the shutdown every request must succeed, and MF_E_SHUTDOWN is the only
                    // way out of the loop. If a source never gave that answer, the joins below
                    // would not return.
                    const HRESULT hr = stream->RequestSample(nullptr);
                    if (hr == MF_E_SHUTDOWN) return;
                    if (hr != S_OK) ++unexpected;
                }
            });
        }
        go = true;
        Sleep(round % 5);
        EXPECT_EQ(source->Shutdown(), S_OK);
        for (std::thread& t : askers) t.join();
        EXPECT_EQ(unexpected.load(), 0);
    }
}

TEST_F(SourceCom, ReferencesReturnToZeroAndTheModuleMayUnload) {
    {
        qz::ComPtr<IMFMediaSource> source = NewSource();
        ASSERT_TRUE(source);
        qz::ComPtr<IMFSourceReader> reader = ReaderAt(source.get(), 2);
        ASSERT_TRUE(reader);
        for (int n = 0; n < 3; ++n) ASSERT_TRUE(ReadOne(reader.get()));
        // Releasing the reader shuts the source down and drops the reader's references, so the
        // explicit Shutdown below is already the second.
        reader.reset();
        EXPECT_EQ(source->Shutdown(), MF_E_SHUTDOWN);
        // detach() gives up the pointer without releasing it, so this Release() is the last one
        // and its return value is the number of references others still hold. Anything above 0
        // means that a stream, an event or a worker keeps the source alive.
        EXPECT_EQ(source.detach()->Release(), 0u);
    }
    {
        qz::ComPtr<IMFMediaSource> source = NewSource();
        ASSERT_TRUE(source);
        qz::ComPtr<IMFPresentationDescriptor> pd;
        ASSERT_EQ(source->CreatePresentationDescriptor(pd.put()), S_OK);
        PROPVARIANT empty;
        PropVariantInit(&empty);
        ASSERT_EQ(source->Start(pd.get(), nullptr, &empty), S_OK);
        TakeEvents(source.get());  // lets the stream announced go
        ASSERT_EQ(source->Stop(), S_OK);
        ASSERT_EQ(source->Shutdown(), S_OK);
        // The descriptor came from the source, so it is let go before the references are counted.
        pd.reset();
        EXPECT_EQ(source.detach()->Release(), 0u);
    }
    // The workers have left the module; nothing of ours lives.
    const ULONGLONG end = GetTickCount64() + 2000;
    while (Dll().canUnloadNow() != S_OK && GetTickCount64() < end) Sleep(5);
    // Asked once more after the loop, so that running out of the two seconds counts as a failure.
    EXPECT_EQ(Dll().canUnloadNow(), S_OK);
}

TEST_F(SourceCom, ThousandCyclesLeaveTheHandlesFlat) {
    PROPVARIANT empty;
    PropVariantInit(&empty);
    // Answers with a bool so that the ASSERT stands in the test body, where it can end the test.
    // The chain stops at the first call that fails, and all pointers are released before the next
    // cycle begins.
    const auto cycle = [&] {
        qz::ComPtr<IMFMediaSource> source = NewSource();
        if (!source) return false;
        qz::ComPtr<IMFPresentationDescriptor> pd;
        bool ok = source->CreatePresentationDescriptor(pd.put()) == S_OK &&
                  source->Start(pd.get(), nullptr, &empty) == S_OK && source->Stop() == S_OK &&
                  source->Shutdown() == S_OK;
        return ok;
    };
    // The first cycles may open handles that then stay for the life of the process, such as those
    // of worker threads. Running some before the first count keeps them out of the difference.
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(cycle());
    // Gives threads that are still ending time to close their handles, both here and before the
    // second count.
    Sleep(200);
    const int before = CountHandles();
    const ULONGLONG begin = GetTickCount64();
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(cycle()) << "cycle " << i;
    const ULONGLONG spent = GetTickCount64() - begin;
    Sleep(200);
    const int after = CountHandles();
    std::printf(
        "[ figures  ] 1000 create/start/stop/shutdown cycles in %llu ms: handles %d -> %d\n",
        static_cast<unsigned long long>(spent), before, after);
    // Two handles are allowed for unrelated activity in the process. A leak of a single handle in
    // each cycle would show as 1000 more.
    EXPECT_LE(after, before + 2);
}

}  // namespace
}  // namespace qz_test
