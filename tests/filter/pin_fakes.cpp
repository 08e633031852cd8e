/*
 * Makes scripted frames and runs the life of a pin under test: a source filter, its pin and a fake
 * reader, built in that order and ended by dropping the filter's reference. SetUp leaves the
 * stream running, so a test connects a type and pushes frames before asking for samples.
 */
#include "tests/filter/pin_fakes.h"

#include "dshow_base/unknown.h"
#include "tools/test_writer/pattern.h"

namespace qz_test {

using namespace qz;

// A zero or negative side yields no pixels but stays in the header: 640 x 480 gives 921600 bytes,
// -640 x 480 gives 0.
ScriptedFrame MakeFrame(int32_t w, int32_t h, int64_t stamp, uint32_t seed) {
    ScriptedFrame f;
    f.header = FrameHeader{w, h, stamp};
    const size_t bytes = size_t(w > 0 ? w : 0) * size_t(h > 0 ? h : 0) * 3;
    f.pixels.resize(bytes);
    if (bytes != 0) FillPattern(f.pixels.data(), uint32_t(w), uint32_t(h), seed);
    f.pixelBytes = UINT32(bytes);
    return f;
}

void PinFixture::SetUp() {
    m_objectsAtStart = CBaseObject::ObjectsActive();
    m_filter = new CSource(L"Test source", nullptr, kTestSourceClsid);
    m_filter->NonDelegatingAddRef();
    HRESULT hr = S_OK;
    m_pin = new CaptureSource::CaptureStream(L"Stream", &hr, m_filter, L"Output");
    ASSERT_EQ(hr, S_OK);
    ASSERT_EQ(m_filter->GetPinCount(), 1);
    m_reader = new FakeReceiver(&m_log);
    m_pin->SetReader(qz::ReceiverPtr(m_reader));
    m_pin->BeginSession();
    m_pin->RunStream(0, nullptr);
}

HRESULT PinFixture::RestartStream() {
    m_pin->BeginSession();
    m_pin->RunStream(0, nullptr);
    return m_pin->OnThreadStartPlay();
}

void PinFixture::TearDown() {
    if (m_filter != nullptr) {
        // A count above 0 means a test or the pin leaked a reference.
        EXPECT_EQ(m_filter->NonDelegatingRelease(), 0u);
    }
    EXPECT_TRUE(m_log.destroyed) << "the pin must destroy its reader";
    EXPECT_EQ(CBaseObject::ObjectsActive(), m_objectsAtStart);
}

void PinFixture::ConnectAs(const CMediaType& mt) {
    ASSERT_EQ(m_pin->SetMediaType(&mt), S_OK);
}

void PinFixture::ConnectOffered() {
    CMediaType mt;
    ASSERT_EQ(m_pin->GetMediaType(&mt), S_OK);
    ConnectAs(mt);
}

AM_MEDIA_TYPE* PinFixture::Offered() {
    AM_MEDIA_TYPE* mt = nullptr;
    EXPECT_EQ(m_pin->GetFormat(&mt), S_OK);
    return mt;
}

LONG PinFixture::FilterRefs() {
    m_filter->NonDelegatingAddRef();
    // Release returns the count left, so the pair reads it without changing it.
    return LONG(m_filter->NonDelegatingRelease());
}

const VIDEOINFOHEADER* Vih(const AM_MEDIA_TYPE* mt) {
    return reinterpret_cast<const VIDEOINFOHEADER*>(mt->pbFormat);
}

}  // namespace qz_test
