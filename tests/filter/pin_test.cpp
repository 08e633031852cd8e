// The output pin on its own, inside a plain CSource, with a scripted frame reader: the offered
// type, stream configuration, buffer sizing, the property set, the query and FillBuffer.
#include <dshow.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <vector>

#include "filter/video_format.h"
#include "picture/letterbox.h"
#include "tests/filter/cross_build.h"
#include "tests/filter/pin_fakes.h"
#include "tests/support/query_table.h"
#include "tools/test_writer/pattern.h"

namespace qz_test {

using namespace qz;
namespace {

using PinTest = PinFixture;

struct TypeFree {
    void operator()(AM_MEDIA_TYPE* mt) const { DeleteMediaType(mt); }
};
using TypePtr = std::unique_ptr<AM_MEDIA_TYPE, TypeFree>;

// A type a client would pass to SetFormat: the offered one with another size and interval.
TypePtr ClientType(PinFixture& f, AM_MEDIA_TYPE* base, LONG w, LONG h, REFERENCE_TIME avg) {
    (void)f;
    AM_MEDIA_TYPE* mt = CreateMediaType(base);
    VIDEOINFOHEADER* vih = reinterpret_cast<VIDEOINFOHEADER*>(mt->pbFormat);
    vih->bmiHeader.biWidth = w;
    vih->bmiHeader.biHeight = h;
    vih->AvgTimePerFrame = avg;
    return TypePtr(mt);
}

void ExpectOffered(const AM_MEDIA_TYPE* mt, LONG w, LONG h, REFERENCE_TIME avg, DWORD imageSize) {
    ASSERT_NE(mt, nullptr);
    EXPECT_EQ(mt->majortype, MEDIATYPE_Video);
    EXPECT_EQ(mt->subtype, MEDIASUBTYPE_RGB24);
    EXPECT_EQ(mt->formattype, FORMAT_VideoInfo);
    EXPECT_EQ(mt->bFixedSizeSamples, imageSize != 0 ? TRUE : FALSE);
    EXPECT_EQ(mt->bTemporalCompression, FALSE);
    EXPECT_EQ(mt->lSampleSize, imageSize != 0 ? imageSize : 1u);
    EXPECT_EQ(mt->pUnk, nullptr);
    ASSERT_EQ(mt->cbFormat, 1128u);
    ASSERT_NE(mt->pbFormat, nullptr);
    VIDEOINFO expected;
    std::memset(&expected, 0, sizeof expected);
    expected.AvgTimePerFrame = avg;
    expected.bmiHeader.biSize = 40;
    expected.bmiHeader.biWidth = w;
    expected.bmiHeader.biHeight = h;
    expected.bmiHeader.biPlanes = 1;
    expected.bmiHeader.biBitCount = 24;
    expected.bmiHeader.biCompression = BI_RGB;
    expected.bmiHeader.biSizeImage = imageSize;
    EXPECT_EQ(std::memcmp(mt->pbFormat, &expected, sizeof expected), 0)
        << "every other byte of the VIDEOINFO is zero";
}

TEST_F(PinTest, OfferedTypeAtCreation) {
    CMediaType mt;
    ASSERT_EQ(m_pin->GetMediaType(&mt), S_OK);
    ExpectOffered(&mt, 1980, 1080, 666666, 6415200);
    EXPECT_EQ(m_pin->GetMediaType(nullptr), E_POINTER);

    // Exactly one type is enumerated.
    CMediaType at;
    EXPECT_EQ(m_pin->GetMediaType(-1, &at), E_INVALIDARG);
    EXPECT_EQ(m_pin->GetMediaType(1, &at), VFW_S_NO_MORE_ITEMS);
    ASSERT_EQ(m_pin->GetMediaType(0, &at), S_OK);
    EXPECT_TRUE(at == mt);

    PIN_INFO info{};
    ASSERT_EQ(m_pin->QueryPinInfo(&info), S_OK);
    EXPECT_STREQ(info.achName, L"Output");
    EXPECT_EQ(info.dir, PINDIR_OUTPUT);
    if (info.pFilter != nullptr) info.pFilter->Release();
}

TEST_F(PinTest, SetFormatTakesSizesAndIntervalsThePinCanDeliver) {
    struct Row {
        LONG w, h;
        REFERENCE_TIME avg;
        DWORD imageSize;
        REFERENCE_TIME avgAfter;  // 0 keeps the interval set before
    };
    const Row rows[] = {
        {641, 480, 666666, 923520, 666666},  // stride 1924
        {320, 240, 333333, 230400, 333333},  // in no capability, still taken
        {1280, 720, 10000, 2764800, 10000},  // the shortest interval, 1 ms
        {800, 600, 0, 1440000, 10000},       // 0, "unspecified": the current interval stays
        {1, 1, 100000000, 4, 100000000},     // 10 s
    };
    TypePtr base(Offered());
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.w << " x " << r.h << " @ " << r.avg);
        TypePtr asked = ClientType(*this, base.get(), r.w, r.h, r.avg);
        ASSERT_EQ(m_pin->SetFormat(asked.get()), S_OK);
        TypePtr now(Offered());
        ExpectOffered(now.get(), r.w, r.h, r.avgAfter, r.imageSize);
    }
}

// SetFormat once read a VIDEOINFOHEADER out of any block and answered S_OK for types the pin
// never delivers, leaving clients (OpenCV among them) with blank pictures.
TEST_F(PinTest, SetFormatRefusesWhatThePinCannotDeliver) {
    TypePtr base(Offered());
    std::vector<BYTE> shortBlock(40, 0);
    struct Row {
        const char* what;
        void (*change)(AM_MEDIA_TYPE* mt, BYTE* shortBlock);
        HRESULT hr;
    };
    const Row rows[] = {
        {"null format block", [](AM_MEDIA_TYPE* mt, BYTE*) { mt->pbFormat = nullptr; },
         E_UNEXPECTED},
        {"another format type",
         [](AM_MEDIA_TYPE* mt, BYTE*) { mt->formattype = FORMAT_WaveFormatEx; },
         VFW_E_INVALIDMEDIATYPE},
        {"block shorter than a VIDEOINFOHEADER",
         [](AM_MEDIA_TYPE* mt, BYTE* s) {
             mt->pbFormat = s;
             mt->cbFormat = 40;
         },
         VFW_E_INVALIDMEDIATYPE},
        {"another major type", [](AM_MEDIA_TYPE* mt, BYTE*) { mt->majortype = MEDIATYPE_Audio; },
         VFW_E_INVALIDMEDIATYPE},
        {"another subtype", [](AM_MEDIA_TYPE* mt, BYTE*) { mt->subtype = MEDIASUBTYPE_RGB32; },
         VFW_E_INVALIDMEDIATYPE},
        {"another bit depth",
         [](AM_MEDIA_TYPE* mt, BYTE*) {
             reinterpret_cast<VIDEOINFOHEADER*>(mt->pbFormat)->bmiHeader.biBitCount = 32;
         },
         VFW_E_INVALIDMEDIATYPE},
        {"a compression",
         [](AM_MEDIA_TYPE* mt, BYTE*) {
             reinterpret_cast<VIDEOINFOHEADER*>(mt->pbFormat)->bmiHeader.biCompression =
                 MAKEFOURCC('M', 'J', 'P', 'G');
         },
         VFW_E_INVALIDMEDIATYPE},
        // A negative interval ran the sample times backwards; 0 was once taken as no pace at
        // all (13,400 samples a second); anything below 1 ms is no pace a client can use.
        {"a negative interval",
         [](AM_MEDIA_TYPE* mt, BYTE*) {
             reinterpret_cast<VIDEOINFOHEADER*>(mt->pbFormat)->AvgTimePerFrame = -333333;
         },
         VFW_E_INVALIDMEDIATYPE},
        {"an interval below 1 ms",
         [](AM_MEDIA_TYPE* mt, BYTE*) {
             reinterpret_cast<VIDEOINFOHEADER*>(mt->pbFormat)->AvgTimePerFrame = 9999;
         },
         VFW_E_INVALIDMEDIATYPE},
        // Sizes that connected and then could not stream.
        {"a top-down height",
         [](AM_MEDIA_TYPE* mt, BYTE*) {
             reinterpret_cast<VIDEOINFOHEADER*>(mt->pbFormat)->bmiHeader.biHeight = -240;
         },
         VFW_E_INVALIDMEDIATYPE},
        {"a zero width",
         [](AM_MEDIA_TYPE* mt, BYTE*) {
             reinterpret_cast<VIDEOINFOHEADER*>(mt->pbFormat)->bmiHeader.biWidth = 0;
         },
         VFW_E_INVALIDMEDIATYPE},
        {"a zero height",
         [](AM_MEDIA_TYPE* mt, BYTE*) {
             reinterpret_cast<VIDEOINFOHEADER*>(mt->pbFormat)->bmiHeader.biHeight = 0;
         },
         VFW_E_INVALIDMEDIATYPE},
        {"an image of 2^32 bytes",
         [](AM_MEDIA_TYPE* mt, BYTE*) {
             auto* vih = reinterpret_cast<VIDEOINFOHEADER*>(mt->pbFormat);
             vih->bmiHeader.biWidth = 65536;
             vih->bmiHeader.biHeight = 21846;
         },
         VFW_E_INVALIDMEDIATYPE},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        TypePtr asked = ClientType(*this, base.get(), 320, 240, 333333);
        BYTE* ownBlock = asked->pbFormat;
        r.change(asked.get(), shortBlock.data());
        EXPECT_EQ(m_pin->SetFormat(asked.get()), r.hr);
        asked->pbFormat = ownBlock;  // so that DeleteMediaType frees what it allocated
        asked->cbFormat = 1128;
        TypePtr now(Offered());
        ExpectOffered(now.get(), 1980, 1080, 666666, 6415200);
    }
    EXPECT_EQ(m_pin->SetFormat(nullptr), E_POINTER);
    // The VIDEOINFOHEADER-sized block that GetStreamCaps announces is enough.
    TypePtr asked = ClientType(*this, base.get(), 800, 600, 666666);
    asked->cbFormat = sizeof(VIDEOINFOHEADER);
    EXPECT_EQ(m_pin->SetFormat(asked.get()), S_OK);
}

VIDEO_STREAM_CONFIG_CAPS ExpectedCaps(LONG w, LONG h) {
    VIDEO_STREAM_CONFIG_CAPS c;
    std::memset(&c, 0, sizeof c);
    c.guid = FORMAT_VideoInfo;
    c.InputSize = {1980, 1080};
    c.MinCroppingSize = {160, 120};
    c.MaxCroppingSize = {160, 120};
    c.CropGranularityX = 160;
    c.CropGranularityY = 120;
    c.CropAlignX = 1;
    c.CropAlignY = 1;
    c.MinOutputSize = {160, 120};
    c.MaxOutputSize = {w, h};
    c.OutputGranularityX = 1;
    c.OutputGranularityY = 1;
    c.MinFrameInterval = 666666;
    c.MaxFrameInterval = 10000000;
    c.MinBitsPerSecond = 460800;
    c.MaxBitsPerSecond = 769824000;
    return c;
}

TEST_F(PinTest, StreamCapsForEveryIndex) {
    int count = 0, size = 0;
    ASSERT_EQ(m_pin->GetNumberOfCapabilities(&count, &size), S_OK);
    EXPECT_EQ(count, 5);
    EXPECT_EQ(size, 128);
    EXPECT_EQ(m_pin->GetNumberOfCapabilities(nullptr, &size), E_POINTER);
    EXPECT_EQ(m_pin->GetNumberOfCapabilities(&count, nullptr), E_POINTER);

    // An interval set before: the entries keep it.
    TypePtr base(Offered());
    TypePtr asked = ClientType(*this, base.get(), 1980, 1080, 333333);
    ASSERT_EQ(m_pin->SetFormat(asked.get()), S_OK);

    struct Row {
        int index;
        LONG w, h;
        DWORD imageSize;
    };
    const Row rows[] = {
        {0, 640, 480, 921600},   {1, 800, 600, 1440000},      {2, 1024, 768, 2359296},
        {3, 1280, 720, 2764800}, {4, 1980, 1080, 6415200},    {5, 640, 480, 921600},
        {-1, 640, 480, 921600},  {INT_MIN, 640, 480, 921600},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.index);
        AM_MEDIA_TYPE* raw = nullptr;
        BYTE record[160];
        std::memset(record, 0xCC, sizeof record);
        ASSERT_EQ(m_pin->GetStreamCaps(r.index, &raw, record), S_OK);
        TypePtr caps(raw);
        // Reading a capability chooses nothing: the offered type is still the one set.
        TypePtr offered(Offered());
        ExpectOffered(offered.get(), 1980, 1080, 333333, 6415200);
        // Against the offered type of the entry's size: variable-size and announced as a header.
        VIDEOINFOHEADER* entry = reinterpret_cast<VIDEOINFOHEADER*>(offered->pbFormat);
        entry->bmiHeader.biWidth = r.w;
        entry->bmiHeader.biHeight = r.h;
        entry->bmiHeader.biSizeImage = r.imageSize;
        EXPECT_EQ(caps->bFixedSizeSamples, FALSE);
        EXPECT_EQ(caps->lSampleSize, r.imageSize);
        EXPECT_EQ(caps->cbFormat, 88u);
        EXPECT_EQ(caps->majortype, offered->majortype);
        EXPECT_EQ(caps->subtype, offered->subtype);
        EXPECT_EQ(caps->formattype, offered->formattype);
        EXPECT_EQ(caps->bTemporalCompression, FALSE);
        EXPECT_EQ(std::memcmp(caps->pbFormat, offered->pbFormat, 1128), 0)
            << "the whole VIDEOINFO stays behind pbFormat";
        const VIDEO_STREAM_CONFIG_CAPS expected = ExpectedCaps(r.w, r.h);
        EXPECT_EQ(std::memcmp(record, &expected, 128), 0);
        for (size_t i = 128; i < sizeof record; ++i) ASSERT_EQ(record[i], 0xCC) << i;
    }

    BYTE record[128];
    AM_MEDIA_TYPE* raw = nullptr;
    EXPECT_EQ(m_pin->GetStreamCaps(4, nullptr, record), E_POINTER);
    EXPECT_EQ(m_pin->GetStreamCaps(4, &raw, nullptr), E_POINTER);
}

TEST_F(PinTest, CheckMediaTypeAcceptsOnlyTheOfferedTypeOfTheMoment) {
    TypePtr offered(Offered());
    HRESULT copied = S_OK;
    EXPECT_EQ(m_pin->CheckMediaType(&static_cast<const CMediaType&>(CMediaType(*offered, &copied))),
              S_OK);

    AM_MEDIA_TYPE* raw = nullptr;
    BYTE record[128];
    ASSERT_EQ(m_pin->GetStreamCaps(4, &raw, record), S_OK);
    TypePtr caps(raw);
    const CMediaType capsType(*caps, &copied);
    EXPECT_EQ(m_pin->CheckMediaType(&capsType), E_FAIL) << "cbFormat 88 is not 1128";

    struct Row {
        LONG w, h;
        REFERENCE_TIME avg;
    };
    const Row later[] = {{640, 480, 666666}, {1980, 1080, 333333}};
    for (const Row& r : later) {
        TypePtr asked = ClientType(*this, offered.get(), r.w, r.h, r.avg);
        ASSERT_EQ(m_pin->SetFormat(asked.get()), S_OK);
        const CMediaType before(*offered, &copied);
        EXPECT_EQ(m_pin->CheckMediaType(&before), E_FAIL);
    }
    // Formats SetFormat no longer takes, set as the creation sets a format: refused even as
    // offered. An image of 2^32 bytes or more would wrap to a small buffer; a top-down or an
    // empty picture connects and then fails at the first sample or at Pause.
    struct Size {
        LONG w, h;
    };
    for (const Size& size :
         {Size{65536, 21846}, Size{640, -480}, Size{0, 480}, Size{640, 0}, Size{-640, 480}}) {
        SCOPED_TRACE(testing::Message() << size.w << " x " << size.h);
        m_pin->SetOutputFormat(666666, size.w, size.h);
        TypePtr bad(Offered());
        const CMediaType badType(*bad, &copied);
        EXPECT_EQ(m_pin->CheckMediaType(&badType), E_FAIL);
    }
    EXPECT_EQ(copied, S_OK);
}

// At least three buffers: Wine's Smart Tee, which capture graph builders put behind a capture
// pin, takes a second buffer from the pin's allocator while the pin holds the first, and a
// renderer may keep a third.
TEST_F(PinTest, DecideBufferSize) {
    ConnectOffered();  // 1980 x 1080: 6415200 bytes
    struct Row {
        const char* what;
        long requestBuffers, requestBytes;
        LONG grant, grantBuffers;
        HRESULT allocatorHr;
        HRESULT hr;
        long askedBuffers, askedBytes;
    };
    const Row rows[] = {
        {"request of 0 buffers and 0 bytes", 0, 0, -1, -1, S_OK, S_OK, 3, 6415200},
        {"request of 1 buffer", 1, 0, -1, -1, S_OK, S_OK, 3, 6415200},
        {"request of 3 buffers", 3, 0, -1, -1, S_OK, S_OK, 3, 6415200},
        {"request of 5 buffers kept", 5, 0, -1, -1, S_OK, S_OK, 5, 6415200},
        {"larger request kept", 2, 8000000, -1, -1, S_OK, S_OK, 3, 8000000},
        {"allocator grants fewer buffers", 1, 0, -1, 1, S_OK, S_OK, 3, 6415200},
        {"allocator grants less", 1, 0, 6000000, -1, S_OK, E_FAIL, 3, 6415200},
        {"allocator refuses", 1, 0, -1, -1, VFW_E_ALREADY_COMMITTED, VFW_E_ALREADY_COMMITTED, 3,
         6415200},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        FakeAllocator alloc;
        alloc.m_grant = r.grant;
        alloc.m_grantBuffers = r.grantBuffers;
        alloc.m_hr = r.allocatorHr;
        ALLOCATOR_PROPERTIES request{r.requestBuffers, r.requestBytes, 16, 8};
        EXPECT_EQ(m_pin->DecideBufferSize(&alloc, &request), r.hr);
        ASSERT_TRUE(alloc.m_wasAsked);
        EXPECT_EQ(alloc.m_asked.cBuffers, r.askedBuffers);
        EXPECT_EQ(alloc.m_asked.cbBuffer, r.askedBytes);
        EXPECT_EQ(alloc.m_asked.cbAlign, 16);
        EXPECT_EQ(alloc.m_asked.cbPrefix, 8);
    }
    FakeAllocator alloc;
    ALLOCATOR_PROPERTIES request{};
    EXPECT_EQ(m_pin->DecideBufferSize(nullptr, &request), E_POINTER);
    EXPECT_EQ(m_pin->DecideBufferSize(&alloc, nullptr), E_POINTER);
}

// An image size above 2^31 - 1 cannot be put into the signed cbBuffer: asking for it would
// request a negative size that any grant satisfies.
TEST_F(PinTest, DecideBufferSizeRefusesImagesBeyondTheSignedBufferSize) {
    CMediaType mt;
    ASSERT_EQ(m_pin->GetMediaType(&mt), S_OK);
    reinterpret_cast<VIDEOINFOHEADER*>(mt.Format())->bmiHeader.biSizeImage = 0x90000000u;
    ConnectAs(mt);
    FakeAllocator alloc;
    ALLOCATOR_PROPERTIES request{1, 0, 1, 0};
    EXPECT_EQ(m_pin->DecideBufferSize(&alloc, &request), E_FAIL);
    EXPECT_FALSE(alloc.m_wasAsked);
}

TEST_F(PinTest, PinCategoryIsCapture) {
    GUID data[2];
    DWORD returned = 0;
    EXPECT_EQ(m_pin->Get(AMPROPSETID_Pin, AMPROPERTY_PIN_CATEGORY, nullptr, 0, data, 16, &returned),
              S_OK);
    EXPECT_EQ(data[0], PIN_CATEGORY_CAPTURE);
    EXPECT_EQ(returned, 16u);
    EXPECT_EQ(m_pin->Get(AMPROPSETID_Pin, AMPROPERTY_PIN_CATEGORY, nullptr, 0, data, 32, &returned),
              E_INVALIDARG);
    EXPECT_EQ(
        m_pin->Get(AMPROPSETID_Pin, AMPROPERTY_PIN_CATEGORY, nullptr, 0, nullptr, 16, &returned),
        E_POINTER);
    EXPECT_EQ(m_pin->Get(AMPROPSETID_Pin, AMPROPERTY_PIN_MEDIUM, nullptr, 0, data, 16, &returned),
              E_NOTIMPL);
    EXPECT_EQ(m_pin->Get(PIN_CATEGORY_CAPTURE, 0, nullptr, 0, nullptr, 0, nullptr), E_NOTIMPL)
        << "the set is checked first";

    DWORD support = 0;
    EXPECT_EQ(m_pin->QuerySupported(AMPROPSETID_Pin, AMPROPERTY_PIN_CATEGORY, &support), S_OK);
    EXPECT_EQ(support, DWORD(KSPROPERTY_SUPPORT_GET));
    EXPECT_EQ(m_pin->QuerySupported(AMPROPSETID_Pin, 1, &support), E_NOTIMPL);
    EXPECT_EQ(m_pin->QuerySupported(PIN_CATEGORY_CAPTURE, 0, &support), E_NOTIMPL);
    EXPECT_EQ(m_pin->Set(AMPROPSETID_Pin, AMPROPERTY_PIN_CATEGORY, nullptr, 0, data, 16),
              E_NOTIMPL);
}

TEST_F(PinTest, QueryAnswersThePinsInterfacesOnTheFiltersCount) {
    IPin* pin = static_cast<IPin*>(m_pin);
    IUnknown* identity = nullptr;
    ASSERT_EQ(pin->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity)), S_OK);
    // The references go to the filter.
    ExpectQueryTable(pin,
                     {
                         {"IKsPropertySet", &IID_IKsPropertySet, true},
                         {"IQualityControl", &IID_IQualityControl, true},
                         {"IAMStreamConfig", &IID_IAMStreamConfig, true},
                         {"IPin", &IID_IPin, true},
                         {"IUnknown", &IID_IUnknown, true},
                         {"IBaseFilter", &IID_IBaseFilter, false},
                     },
                     {[&] { return FilterRefs(); }, identity});
    identity->Release();
    EXPECT_EQ(pin->QueryInterface(IID_IPin, nullptr), E_POINTER);

    Quality q{};
    EXPECT_EQ(m_pin->Notify(nullptr, q), S_OK);
    EXPECT_EQ(m_pin->SetSink(nullptr), S_OK);
}

// --- FillBuffer ---

// Output expected for a frame in the connection's picture, from the platform-free mapping (its
// arithmetic is checked against hand-computed pixels natively and in this build below).
std::vector<BYTE> Expected(const ScriptedFrame& f, LONG outW, LONG outH) {
    std::vector<BYTE> out(ImageSize(outW, outH));
    Letterbox box{};
    if (ComputeLetterbox(outW, outH, f.header.width, f.header.height, &box.scale, &box.xOffset,
                         &box.yOffset) != Status::kOk) {
        return {};
    }
    const SourcePicture src{f.pixels.data(), f.pixelBytes, f.header.width, f.header.height};
    MapPictureLiteral(box, src, {out.data(), out.size(), outW, outH, ImageStride(outW)});
    return out;
}

bool PictureIs(const FakeSample& s, const std::vector<BYTE>& expected) {
    return s.m_size >= expected.size() &&
           std::memcmp(s.m_buffer.data(), expected.data(), expected.size()) == 0;
}

TEST_F(PinTest, FillBufferLetterboxesTheFrameAndStampsTheSample) {
    ConnectOffered();
    m_reader->Push(MakeFrame(640, 480, 1000, 7));
    FakeSample s(6415200);
    ASSERT_EQ(m_pin->FillBuffer(&s), S_OK);
    EXPECT_EQ(s.m_actualLength, 6415200);
    const ScriptedFrame f = MakeFrame(640, 480, 1000, 7);
    EXPECT_TRUE(PictureIs(s, Expected(f, 1980, 1080)));
    // Hand-computed: output (268, 0) already shows source (0, 0), bytes reversed; 267 is black.
    EXPECT_EQ(s.m_buffer[268 * 3 + 0], PatternByte(0, 0, 2, 7));
    EXPECT_EQ(s.m_buffer[268 * 3 + 2], PatternByte(0, 0, 0, 7));
    EXPECT_EQ(s.m_buffer[267 * 3 + 1], 0);
    EXPECT_TRUE(s.GuardIntact());
    EXPECT_EQ(s.m_start, 0);
    EXPECT_EQ(s.m_end, 666666);
    EXPECT_EQ(s.m_mediaStart, 0);
    EXPECT_EQ(s.m_mediaEnd, 1);
    EXPECT_EQ(m_log.reads, 1);
    EXPECT_EQ(m_log.releases, 1);
}

TEST_F(PinTest, PaddingOfOddWidthsStaysZero) {
    TypePtr base(Offered());
    TypePtr asked = ClientType(*this, base.get(), 641, 480, 666666);
    ASSERT_EQ(m_pin->SetFormat(asked.get()), S_OK);
    ConnectOffered();
    m_reader->Push(MakeFrame(641, 480, 1000, 3));
    FakeSample s(923520);
    ASSERT_EQ(m_pin->FillBuffer(&s), S_OK);
    for (int y = 0; y < 480; ++y) ASSERT_EQ(s.m_buffer[size_t(y) * 1924 + 1923], 0) << y;
    EXPECT_TRUE(PictureIs(s, Expected(MakeFrame(641, 480, 1000, 3), 641, 480)));
}

TEST_F(PinTest, DefaultTimesOfTheFirstSamplesAndRestartOnPlay) {
    ConnectOffered();
    for (int i = 0; i < 3; ++i) m_reader->Push(MakeFrame(4, 4, 1000 + 100 * i, i));
    struct Times {
        REFERENCE_TIME start, end;
        LONGLONG mediaStart, mediaEnd;
    };
    const Times expected[] = {{0, 666666, 0, 1}, {660000, 1326666, 1, 2}, {1320000, 1986666, 2, 3}};
    for (const Times& t : expected) {
        FakeSample s(6415200);
        ASSERT_EQ(m_pin->FillBuffer(&s), S_OK);
        EXPECT_EQ(s.m_start, t.start);
        EXPECT_EQ(s.m_end, t.end);
        EXPECT_EQ(s.m_mediaStart, t.mediaStart);
        EXPECT_EQ(s.m_mediaEnd, t.mediaEnd);
    }
    EXPECT_EQ(m_log.reads, 3) << "newer stamps never wait";

    // A new start: times from 0 again, and the first sample does not wait although its stamp is
    // the last one seen.
    ASSERT_EQ(RestartStream(), S_OK);
    FakeSample s(6415200);
    ASSERT_EQ(m_pin->FillBuffer(&s), S_OK);
    EXPECT_EQ(s.m_start, 0);
    EXPECT_EQ(s.m_mediaStart, 0);
    EXPECT_EQ(m_log.reads, 4);
    EXPECT_FALSE(m_log.readWhileOpen);
}

TEST_F(PinTest, RepeatCheckWaitsOnceForANewerFrame) {
    struct Row {
        const char* what;
        int64_t second;  // stamp of the second sample's first read; the first is 1000
        bool waits;
    };
    const Row rows[] = {
        {"stamp equal", 1000, true},
        {"stamp older", 900, true},
        {"less than half an interval newer", 1032, true},
        {"half an interval newer", 1033, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        ASSERT_EQ(RestartStream(), S_OK);
        ConnectOffered();
        const int readsBefore = m_log.reads;
        m_reader->Clear();
        m_reader->Push(MakeFrame(4, 4, 1000, 1));
        m_reader->Push(MakeFrame(4, 4, r.second, 2));
        m_reader->Push(MakeFrame(4, 4, r.second, 3));  // what a second read finds
        FakeSample first(6415200), second(6415200);
        ASSERT_EQ(m_pin->FillBuffer(&first), S_OK);
        ASSERT_EQ(m_pin->FillBuffer(&second), S_OK);
        EXPECT_EQ(m_log.reads - readsBefore, r.waits ? 3 : 2);
        // The frame of the second read is used, whatever its stamp.
        EXPECT_TRUE(PictureIs(second, Expected(MakeFrame(4, 4, 0, r.waits ? 3 : 2), 1980, 1080)));
        EXPECT_EQ(second.m_start, 660000) << "times advance as for any sample";
        EXPECT_FALSE(m_log.readWhileOpen) << "every view is released before the next read";
    }
}

// A client sets 1280 x 720, looks its pin up again (which reads capability 0) and connects: it
// must get the size it set and samples of that size, not 640 x 480.
TEST_F(PinTest, ReadingCapabilitiesKeepsTheFormatSet) {
    TypePtr base(Offered());
    TypePtr asked = ClientType(*this, base.get(), 1280, 720, 333333);
    ASSERT_EQ(m_pin->SetFormat(asked.get()), S_OK);
    for (int index : {0, 4, 7}) {
        AM_MEDIA_TYPE* raw = nullptr;
        BYTE record[128];
        ASSERT_EQ(m_pin->GetStreamCaps(index, &raw, record), S_OK);
        TypePtr caps(raw);
    }
    TypePtr offered(Offered());
    ExpectOffered(offered.get(), 1280, 720, 333333, 2764800);
    ConnectOffered();
    FakeAllocator alloc;
    ALLOCATOR_PROPERTIES request{};
    ASSERT_EQ(m_pin->DecideBufferSize(&alloc, &request), S_OK);
    EXPECT_EQ(alloc.m_asked.cbBuffer, 2764800);
    m_reader->Push(MakeFrame(640, 480, 1000, 5));
    FakeSample s(2764800);
    ASSERT_EQ(m_pin->FillBuffer(&s), S_OK);
    EXPECT_EQ(s.m_actualLength, 2764800);
    EXPECT_TRUE(PictureIs(s, Expected(MakeFrame(640, 480, 1000, 5), 1280, 720)));
}

// A frame the camera cannot show is a black sample with ordinary times, never the end of the
// stream: the writer's next good frame shows in the next sample.
TEST_F(PinTest, FramesWithoutAPictureAreBlackAndTheStreamGoesOn) {
    struct Row {
        const char* what;
        LONG outW, outH;
        ScriptedFrame frame;
    };
    ScriptedFrame missing = MakeFrame(640, 480, 1000, 1);
    missing.pixelBytes = 1000;  // the header announces 921600 bytes
    ScriptedFrame torn = MakeFrame(0, 0, 1000, 1);
    torn.header.width = 0x7FFFFFFF;  // a 16-byte payload: the header and no pixels
    torn.header.height = 0x7FFFFFFF;
    const Row rows[] = {
        {"zero width", 1980, 1080, MakeFrame(0, 480, 1000, 1)},
        {"zero size", 1980, 1080, MakeFrame(0, 0, 1000, 1)},
        // A writer that breaks the frame rule: black, not a read past the view.
        {"more pixels announced than the view holds", 1980, 1080, missing},
        {"negative width", 1980, 1080, MakeFrame(-640, 480, 1000, 1)},
        {"negative height", 1980, 1080, MakeFrame(640, -480, 1000, 1)},
        {"more than 10000 times the output", 1980, 1080, MakeFrame(10000 * 1980 + 1, 1, 1000, 1)},
        {"a torn header", 1980, 1080, torn},
        {"10001 x 1 into 1 x 1", 1, 1, MakeFrame(10001, 1, 1000, 1)},
    };
    TypePtr base(Offered());
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        TypePtr asked = ClientType(*this, base.get(), r.outW, r.outH, 666666);
        ASSERT_EQ(m_pin->SetFormat(asked.get()), S_OK);
        ConnectOffered();
        const size_t size = ImageSize(r.outW, r.outH);
        // The frames are queued before the run starts: copying the widest one takes longer than
        // an interval on a loaded machine, and a first sample taken that late starts a slot on.
        m_reader->Clear();
        m_reader->Push(r.frame);
        const ScriptedFrame good = MakeFrame(8, 6, 2000, 9);
        m_reader->Push(good);
        ASSERT_EQ(RestartStream(), S_OK);
        const int releasesBefore = m_log.releases;
        FakeSample s(size, 0x5A);
        ASSERT_EQ(m_pin->FillBuffer(&s), S_OK);
        EXPECT_EQ(m_log.releases, releasesBefore + (r.frame.hr == S_OK ? 1 : 0))
            << "a view handed out is released";
        EXPECT_FALSE(m_log.viewOpen);
        EXPECT_TRUE(PictureIs(s, std::vector<BYTE>(size, 0)));
        EXPECT_TRUE(s.GuardIntact(0x5A));
        EXPECT_EQ(s.m_start, 0);
        EXPECT_EQ(s.m_end, 666666);
        EXPECT_EQ(s.m_mediaStart, 0);

        FakeSample next(size);
        ASSERT_EQ(m_pin->FillBuffer(&next), S_OK);
        EXPECT_TRUE(PictureIs(next, Expected(good, r.outW, r.outH))) << "the good frame shows";
        EXPECT_EQ(next.m_start, 660000);
        EXPECT_EQ(next.m_mediaStart, 1);
    }
}

TEST_F(PinTest, SmallestScaleIsAccepted) {
    TypePtr base(Offered());
    TypePtr asked = ClientType(*this, base.get(), 1, 1, 666666);
    ASSERT_EQ(m_pin->SetFormat(asked.get()), S_OK);
    ConnectOffered();
    ScriptedFrame f = MakeFrame(10000, 1, 1000, 1);
    m_reader->Push(f);
    FakeSample s(4);
    EXPECT_EQ(m_pin->FillBuffer(&s), S_OK);
    EXPECT_TRUE(PictureIs(s, Expected(f, 1, 1)));
}

TEST_F(PinTest, FailuresEndTheSampleWithoutAdvancingTheClock) {
    struct Row {
        const char* what;
        void (*arrange)(FakeSample& s, FakeReceiver& r);
        HRESULT hr;
    };
    const Row rows[] = {
        {"buffer smaller than the image", [](FakeSample& s, FakeReceiver&) { s.m_size = 6415199; },
         VFW_E_BUFFER_OVERFLOW},
        {"GetPointer fails", [](FakeSample& s, FakeReceiver&) { s.m_getPointerHr = E_OUTOFMEMORY; },
         E_OUTOFMEMORY},
        {"ReadFrame fails",
         [](FakeSample&, FakeReceiver& r) {
             r.Clear();
             ScriptedFrame f;
             f.hr = E_POINTER;
             r.Push(f);
         },
         E_POINTER},
        {"SetTime fails", [](FakeSample& s, FakeReceiver&) { s.m_setTimeHr = E_FAIL; }, E_FAIL},
        {"SetMediaTime fails",
         [](FakeSample& s, FakeReceiver&) { s.m_setMediaTimeHr = E_INVALIDARG; }, E_INVALIDARG},
    };
    ConnectOffered();
    int64_t stamp = 1000;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        m_reader->Clear();
        m_reader->Push(MakeFrame(4, 4, stamp += 1000, 1));
        FakeSample failing(6415200);
        r.arrange(failing, *m_reader);
        EXPECT_EQ(m_pin->FillBuffer(&failing), r.hr);
        EXPECT_FALSE(m_log.viewOpen);
        m_reader->Clear();
        m_reader->Push(MakeFrame(4, 4, stamp += 1000, 1));
        FakeSample next(6415200);
        ASSERT_EQ(m_pin->FillBuffer(&next), S_OK);
        ASSERT_EQ(RestartStream(), S_OK);
        EXPECT_EQ(next.m_start, 0) << "the failed sample did not count";
        EXPECT_EQ(next.m_mediaStart, 0);
    }
}

// An allocator whose buffers are smaller than it said must not be written past.
TEST_F(PinTest, NeverWritesPastTheSampleBuffer) {
    ConnectOffered();
    m_reader->Push(MakeFrame(640, 480, 1000, 1));
    FakeSample s(6000000);
    s.m_acceptAnyLength = true;
    EXPECT_EQ(m_pin->FillBuffer(&s), E_UNEXPECTED);
    EXPECT_TRUE(s.GuardIntact());
    EXPECT_FALSE(m_log.viewOpen);
}

// A client may set an interval of 10 s: a sample then waits up to 10 s for its due time and 5 s
// for a newer frame. Neither wait holds the state lock (every application call that takes it
// would wait that long), and a stop request ends either at once.
struct LongWait {
    CaptureSource::CaptureStream* pin;
    FakeSample* sample;
    HRESULT hr = E_FAIL;
    static DWORD WINAPI Run(void* self) {
        LongWait* w = static_cast<LongWait*>(self);
        w->hr = w->pin->FillBuffer(w->sample);
        return 0;
    }
};

void ExpectStopEndsTheWaitOfTheNextSample(PinFixture& f, CaptureSource::CaptureStream* pin,
                                          FakeReceiver* reader, const ReaderLog& log,
                                          REFERENCE_TIME firstInterval, int readsWhileWaiting) {
    TypePtr base(f.Offered());
    TypePtr first = ClientType(f, base.get(), 64, 48, firstInterval);
    ASSERT_EQ(pin->SetFormat(first.get()), S_OK);
    f.ConnectOffered();
    reader->Push(MakeFrame(4, 4, 1000, 1));  // the writer is idle: the same frame every read
    FakeSample a(ImageSize(64, 48)), b(ImageSize(64, 48));
    ASSERT_EQ(pin->FillBuffer(&a), S_OK);
    TypePtr tenSeconds = ClientType(f, base.get(), 64, 48, 100000000);
    ASSERT_EQ(pin->SetFormat(tenSeconds.get()), S_OK);

    LongWait wait{pin, &b};
    Handle thread(CreateThread(nullptr, 0, LongWait::Run, &wait, 0, nullptr));
    ASSERT_TRUE(thread);
    Sleep(300);
    ASSERT_EQ(WaitForSingleObject(thread.get(), 0), DWORD(WAIT_TIMEOUT)) << "the sample waits";
    EXPECT_EQ(log.reads, readsWhileWaiting);
    EXPECT_TRUE(f.StateLock()->TryLock()) << "no wait holds the state lock";
    f.StateLock()->Unlock();

    const ULONGLONG stopAt = GetTickCount64();
    pin->RequestStop();
    // The watchdog: a wait that ignores the stop would take 5 or 10 s.
    ASSERT_EQ(WaitForSingleObject(thread.get(), 4000), WAIT_OBJECT_0) << "the stop was ignored";
    const ULONGLONG tookMs = GetTickCount64() - stopAt;
    std::printf("sample ended %llu ms after the stop request\n", tookMs);
    EXPECT_LT(tookMs, 1000u);
    EXPECT_EQ(wait.hr, VFW_E_WRONG_STATE);
    EXPECT_FALSE(b.m_timeSet);
    EXPECT_FALSE(log.viewOpen);
}

TEST_F(PinTest, StopEndsTheTenSecondPacingWait) {
    ExpectStopEndsTheWaitOfTheNextSample(*this, m_pin, m_reader, m_log, 100000000, 1);
}

// With the first sample at interval 0 (which keeps the default interval) the next one is due
// 66 ms later, and its repeat wait is 5 s.
TEST_F(PinTest, StopEndsTheFiveSecondRepeatWait) {
    ExpectStopEndsTheWaitOfTheNextSample(*this, m_pin, m_reader, m_log, 0, 2);
}

TEST_F(PinTest, ZeroOutputHeightIsRefused) {
    // A connection that no check let through any more, made by hand: the sample still fails.
    m_pin->SetOutputFormat(666666, 640, 0);
    ConnectOffered();
    m_reader->Push(MakeFrame(4, 4, 1000, 1));
    FakeSample s(16);
    EXPECT_EQ(m_pin->FillBuffer(&s), E_UNEXPECTED);
    EXPECT_FALSE(m_log.viewOpen);
}

// The interval set through stream configuration applies at once to the sample times, while the
// connection keeps its picture size.
TEST_F(PinTest, IntervalChangeTakesEffectAtTheNextSample) {
    ConnectOffered();
    m_reader->Push(MakeFrame(4, 4, 1000, 1));
    m_reader->Push(MakeFrame(4, 4, 2000, 1));
    m_reader->Push(MakeFrame(4, 4, 3000, 1));
    FakeSample a(6415200), b(6415200), c(6415200);
    ASSERT_EQ(m_pin->FillBuffer(&a), S_OK);
    TypePtr base(Offered());
    TypePtr asked = ClientType(*this, base.get(), 640, 480, 333333);
    ASSERT_EQ(m_pin->SetFormat(asked.get()), S_OK);
    ASSERT_EQ(m_pin->FillBuffer(&b), S_OK);
    ASSERT_EQ(m_pin->FillBuffer(&c), S_OK);
    EXPECT_EQ(b.m_actualLength, 6415200) << "the connection's size stays";
    EXPECT_EQ(b.m_start, 660000);
    EXPECT_EQ(b.m_end, 660000 + 333333);
    EXPECT_EQ(c.m_start, 660000 + 330000);
}

// A sample taken more than an interval late drops the due times it missed: they are counted, the
// media times skip them and the sample flags the gap; the counts start again with a session.
TEST_F(PinTest, LateSamplesDropAndAreCounted) {
    ConnectOffered();
    for (int i = 0; i < 4; ++i) m_reader->Push(MakeFrame(4, 4, 1000 + 1000 * i, 1));
    qz::ComPtr<IAMDroppedFrames> dropped;
    ASSERT_EQ(m_pin->QueryInterface(IID_IAMDroppedFrames, dropped.put_void()), S_OK);
    FakeSample a(6415200), b(6415200), c(6415200);
    ASSERT_EQ(m_pin->FillBuffer(&a), S_OK);
    EXPECT_TRUE(a.m_discontinuity) << "the first sample opens the stream";
    Sleep(230);  // due at 66 ms; 132 and 198 ms pass as well
    ASSERT_EQ(m_pin->FillBuffer(&b), S_OK);
    ASSERT_EQ(m_pin->FillBuffer(&c), S_OK);
    long n = -1, delivered = -1, average = -1;
    ASSERT_EQ(dropped->GetNumDropped(&n), S_OK);
    ASSERT_EQ(dropped->GetNumNotDropped(&delivered), S_OK);
    ASSERT_EQ(dropped->GetAverageFrameSize(&average), S_OK);
    EXPECT_GE(n, 2);
    EXPECT_LE(n, 3) << "a loaded machine may lose one more";
    EXPECT_EQ(delivered, 3);
    EXPECT_EQ(average, 6415200);
    EXPECT_TRUE(b.m_discontinuity);
    EXPECT_FALSE(c.m_discontinuity);
    EXPECT_EQ(b.m_mediaStart, 1 + n) << "media times count the dropped frames";
    EXPECT_EQ(b.m_start, (1 + n) * 660000) << "the slot of the stream time";
    EXPECT_EQ(c.m_start, b.m_start + 660000);
    long copied = -1, array[4];
    EXPECT_EQ(dropped->GetDroppedInfo(4, array, &copied), E_NOTIMPL);
    EXPECT_EQ(copied, 0);
    EXPECT_EQ(dropped->GetNumDropped(nullptr), E_POINTER);
    EXPECT_EQ(dropped->GetNumNotDropped(nullptr), E_POINTER);
    EXPECT_EQ(dropped->GetAverageFrameSize(nullptr), E_POINTER);
    ASSERT_EQ(RestartStream(), S_OK);
    ASSERT_EQ(dropped->GetNumDropped(&n), S_OK);
    ASSERT_EQ(dropped->GetNumNotDropped(&delivered), S_OK);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(delivered, 0);
}

// The pin's pictures in this build against digests of the native build: the double arithmetic
// of the mapping must be IEEE double here too (SSE2), not x87's wider intermediates.
TEST_F(PinTest, PicturesMatchTheNativeBuild) {
    TypePtr base(Offered());
    for (const CrossBuildCase& c : kCrossBuildCases) {
        SCOPED_TRACE(testing::Message() << c.w << " x " << c.h);
        TypePtr asked = ClientType(*this, base.get(), c.outW, c.outH, 666666);
        ASSERT_EQ(m_pin->SetFormat(asked.get()), S_OK);
        ConnectOffered();
        m_reader->Clear();
        m_reader->Push(MakeFrame(c.w, c.h, 1000, c.seed));
        ASSERT_EQ(RestartStream(), S_OK);
        const size_t size = ImageSize(c.outW, c.outH);
        FakeSample s(size);
        ASSERT_EQ(m_pin->FillBuffer(&s), S_OK);
        EXPECT_EQ(Fnv1a64(s.m_buffer.data(), size), c.digest);
    }
}

}  // namespace
}  // namespace qz_test
