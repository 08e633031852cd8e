// Regression: when the pin could not build its offered type for want of memory, CheckMediaType
// took an empty proposed type for the offered one and read the format block it does not have.
#include <dshow.h>
#include <windows.h>

#include <gtest/gtest.h>

#include "dshow_base/filter.h"
#include "dshow_base/media_type.h"
#include "filter/capture_stream.h"

namespace {

// The pin as it behaves when the offered type's format block cannot be allocated: the type it
// fills stays empty.
class PinOutOfFormatMemory : public CaptureSource::CaptureStream {
  public:
    PinOutOfFormatMemory(CSource* filter, HRESULT* phr) noexcept
        : CaptureStream(L"Stream", phr, filter, L"Output") {}
    using CaptureStream::GetMediaType;
    HRESULT GetMediaType(CMediaType* pMediaType) noexcept override {
        (void)pMediaType;
        return E_OUTOFMEMORY;
    }
};

TEST(CheckMediaTypeWithoutOfferedType, RefusesTheEmptyType) {
    CSource* filter = new CSource(L"Source", nullptr, GUID_NULL);
    static_cast<IBaseFilter*>(filter)->AddRef();
    HRESULT hr = S_OK;
    PinOutOfFormatMemory* pin = new PinOutOfFormatMemory(filter, &hr);  // owned by the filter
    ASSERT_EQ(hr, S_OK);
    const CMediaType empty;
    EXPECT_EQ(pin->CheckMediaType(&empty), E_FAIL);
    EXPECT_EQ(static_cast<IPin*>(pin)->QueryAccept(&empty), S_FALSE);
    static_cast<IBaseFilter*>(filter)->Release();
}

}  // namespace
