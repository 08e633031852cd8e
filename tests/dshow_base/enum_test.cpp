// The pin and media type enumerators: their IUnknown, Next, Skip, Reset, Clone, and out-of-sync
// when the set changes.
#include <gtest/gtest.h>

#include <initializer_list>

#include "dshow_base/enumerators.h"
#include "tests/dshow_base/fakes.h"
#include "tests/dshow_base/test_source.h"
#include "tests/support/query_table.h"

namespace qz_test {
namespace {

using Enumerators = ComTest;

// One enumerator over a filter with two pins is driven through its positions: read to the end,
// rewound, cloned midway, and skipped to and past the end. Every check depends on where the calls
// before it left the position, so the steps can't be reordered freely.
TEST_F(Enumerators, PinsNextSkipResetClone) {
    TestSource* filter = TestSource::Create();
    ASSERT_EQ(filter->AddSecondPin(), S_OK);
    IEnumPins* e = nullptr;
    ASSERT_EQ(filter->EnumPins(&e), S_OK);

    IPin* pins[3] = {};
    // Starts at a value no call here would produce, so a Next that leaves the count unwritten
    // shows up.
    ULONG fetched = 99;
    // Three are asked for and two exist, so the answer is S_FALSE with a count of 2. The pins
    // handed out each carry a reference that the caller must release.
    EXPECT_EQ(e->Next(3, pins, &fetched), S_FALSE);
    ASSERT_EQ(fetched, 2u);
    EXPECT_EQ(pins[0], static_cast<IPin*>(filter->GetPin(0)));
    EXPECT_EQ(pins[1], static_cast<IPin*>(filter->GetPin(1)));
    pins[0]->Release();
    pins[1]->Release();
    // At the end the count is written as 0, not left at the 2 of the previous call.
    EXPECT_EQ(e->Next(1, pins, &fetched), S_FALSE);
    EXPECT_EQ(fetched, 0u);

    EXPECT_EQ(e->Reset(), S_OK);
    EXPECT_EQ(e->Next(1, pins, nullptr), S_OK) << "one pin needs no count";
    pins[0]->Release();
    // With more than one pin asked for, a short answer could not be told from a full one without a
    // count, so the null count is refused. Neither this call nor the next may move the position:
    // the clone below still expects to start at pin 1.
    EXPECT_EQ(e->Next(2, pins, nullptr), E_INVALIDARG);
    EXPECT_EQ(e->Next(1, nullptr, &fetched), E_POINTER);

    IEnumPins* clone = nullptr;
    ASSERT_EQ(e->Clone(&clone), S_OK);
    // The original has handed out pin 0 since its Reset, so the clone's first pin is pin 1.
    EXPECT_EQ(clone->Next(1, pins, &fetched), S_OK) << "the clone starts where we stood";
    EXPECT_EQ(pins[0], static_cast<IPin*>(filter->GetPin(1)));
    pins[0]->Release();
    clone->Release();

    EXPECT_EQ(e->Reset(), S_OK);
    // Skipping exactly as many as there are lands on the end and still succeeds; only the next
    // skip, with nothing left, answers S_FALSE.
    EXPECT_EQ(e->Skip(2), S_OK);
    EXPECT_EQ(e->Skip(1), S_FALSE);
    EXPECT_EQ(e->Reset(), S_OK);
    // Five of two can't be skipped, and the Next that follows shows that the position then stands
    // at the end, not back at the start.
    EXPECT_EQ(e->Skip(5), S_FALSE) << "skipping past the end";
    EXPECT_EQ(e->Next(1, pins, &fetched), S_FALSE);
    EXPECT_EQ(e->Clone(nullptr), E_POINTER);
    e->Release();
    static_cast<IBaseFilter*>(filter)->Release();
}

TEST_F(Enumerators, PinsOutOfSyncWhenThePinsChange) {
    TestSource* filter = TestSource::Create();
    IEnumPins* e = nullptr;
    ASSERT_EQ(filter->EnumPins(&e), S_OK);
    // The enumerator already exists when the second pin is added, which is what makes it stale.
    ASSERT_EQ(filter->AddSecondPin(), S_OK);

    IPin* pin = nullptr;
    ULONG fetched = 0;
    IEnumPins* clone = nullptr;
    // Next, Skip and Clone all refuse on a stale enumerator. The clone pointer starts null and
    // must still be null after the refusal.
    EXPECT_EQ(e->Next(1, &pin, &fetched), VFW_E_ENUM_OUT_OF_SYNC);
    EXPECT_EQ(e->Skip(1), VFW_E_ENUM_OUT_OF_SYNC);
    EXPECT_EQ(e->Clone(&clone), VFW_E_ENUM_OUT_OF_SYNC);
    EXPECT_EQ(clone, nullptr);
    // Reset is the way back into step: it takes up the present set, so the Next for two pins finds
    // both the old one and the new one.
    EXPECT_EQ(e->Reset(), S_OK);
    IPin* pins[2] = {};
    EXPECT_EQ(e->Next(2, pins, &fetched), S_OK);
    EXPECT_EQ(fetched, 2u);
    pins[0]->Release();
    pins[1]->Release();
    e->Release();
    static_cast<IBaseFilter*>(filter)->Release();
}

// QueryInterface of one enumerator: itself for IUnknown and its own interface, one reference
// each; nothing, and a null out-pointer, for anything else.
void ExpectEnumeratorIdentity(IUnknown* e, REFIID own, REFIID foreign, const char* what) {
    // The expected results are the table's third column. The lambda reads the reference count
    // through RefsOf, which adds and releases one reference and so leaves the count as it was.
    ExpectQueryTable(e,
                     {
                         {"IUnknown", &IID_IUnknown, true},
                         {"its own interface", &own, true},
                         {"the other enumerator's interface", &foreign, false},
                         {"IPin", &IID_IPin, false},
                         {"IBaseFilter", &IID_IBaseFilter, false},
                         {"IClassFactory", &IID_IClassFactory, false},
                     },
                     {[&] { return static_cast<LONG>(RefsOf(e)); }, nullptr, true, what});
    EXPECT_EQ(e->QueryInterface(IID_IUnknown, nullptr), E_POINTER) << what;
}

TEST_F(Enumerators, EachIsItsOwnObjectWithOneReferenceHandedOut) {
    TestSource* filter = TestSource::Create();
    // Read after the filter is created, so that the difference of 4 below is two enumerators and
    // two clones, with nothing of the filter in it.
    const LONG objectsBefore = CBaseObject::ObjectsActive();
    IEnumPins* pins = nullptr;
    ASSERT_EQ(CreatePinEnumerator(filter, &pins), S_OK);
    IEnumMediaTypes* types = nullptr;
    ASSERT_EQ(CreateMediaTypeEnumerator(filter->Stream(), &types), S_OK);
    IEnumPins* pinsClone = nullptr;
    ASSERT_EQ(pins->Clone(&pinsClone), S_OK);
    IEnumMediaTypes* typesClone = nullptr;
    ASSERT_EQ(types->Clone(&typesClone), S_OK);

    EXPECT_EQ(CBaseObject::ObjectsActive(), objectsBefore + 4) << "each counts as a live object";
    ExpectEnumeratorIdentity(pins, IID_IEnumPins, IID_IEnumMediaTypes, "pins");
    ExpectEnumeratorIdentity(pinsClone, IID_IEnumPins, IID_IEnumMediaTypes, "pins clone");
    ExpectEnumeratorIdentity(types, IID_IEnumMediaTypes, IID_IEnumPins, "types");
    ExpectEnumeratorIdentity(typesClone, IID_IEnumMediaTypes, IID_IEnumPins, "types clone");

    // Release answers the count its own decrement left, down to 0 for the last one.
    EXPECT_EQ(pins->AddRef(), 2u);
    EXPECT_EQ(pins->Release(), 1u);
    // Each of the four reaches 0 on its own single Release, which shows that a clone neither
    // shares its original's count nor holds a reference to it.
    for (IUnknown* e : std::initializer_list<IUnknown*>{pins, pinsClone, types, typesClone}) {
        EXPECT_EQ(e->Release(), 0u);
    }
    EXPECT_EQ(CreatePinEnumerator(filter, nullptr), E_POINTER);
    EXPECT_EQ(CreateMediaTypeEnumerator(filter->Stream(), nullptr), E_POINTER);
    static_cast<IBaseFilter*>(filter)->Release();
}

// Once the test gives up its own reference, the two enumerators are all that keeps the filter. The
// destroyed count must stay put until the second of them goes, and then rise by exactly one. The
// media type enumerator comes from the pin, so holding a pin has to hold the filter too.
TEST_F(Enumerators, EnumeratorKeepsItsFilterAlive) {
    TestSource* filter = TestSource::Create();
    IEnumPins* pins = nullptr;
    IEnumMediaTypes* types = nullptr;
    ASSERT_EQ(filter->EnumPins(&pins), S_OK);
    ASSERT_EQ(static_cast<IPin*>(filter->Stream())->EnumMediaTypes(&types), S_OK);
    // The counter is static and runs on across tests, so only its change from here means anything.
    const int destroyed = TestSource::s_destroyed;
    static_cast<IBaseFilter*>(filter)->Release();
    EXPECT_EQ(TestSource::s_destroyed, destroyed);
    pins->Release();
    EXPECT_EQ(TestSource::s_destroyed, destroyed);
    types->Release();
    EXPECT_EQ(TestSource::s_destroyed, destroyed + 1);
}

// The same walk as for pins, over a stream that offers a single media type, followed by the
// out-of-sync answers after a version change.
TEST_F(Enumerators, MediaTypesNextSkipResetClone) {
    TestSource* filter = TestSource::Create();
    TestStream* stream = filter->Stream();
    IEnumMediaTypes* e = nullptr;
    ASSERT_EQ(static_cast<IPin*>(stream)->EnumMediaTypes(&e), S_OK);
    // The type is also fetched straight from the stream, as the value that the enumerated copy
    // must equal.
    CMediaType offered;
    stream->GetMediaType(&offered);

    AM_MEDIA_TYPE* types[2] = {};
    ULONG fetched = 99;
    EXPECT_EQ(e->Next(2, types, &fetched), S_FALSE);
    ASSERT_EQ(fetched, 1u);
    HRESULT copied = S_OK;
    // The structure is copied into a CMediaType for the comparison; the separate result tells a
    // failed copy from a type that differs.
    EXPECT_TRUE(CMediaType(*types[0], &copied) == offered);
    EXPECT_EQ(copied, S_OK);
    EXPECT_EQ(types[0]->lSampleSize, static_cast<ULONG>(kImageSize));
    // Each type handed out is an allocation that the caller owns, format block included, so it is
    // freed with DeleteMediaType and not released like a pin.
    DeleteMediaType(types[0]);
    EXPECT_EQ(e->Next(1, types, &fetched), S_FALSE);
    EXPECT_EQ(fetched, 0u);

    EXPECT_EQ(e->Reset(), S_OK);
    EXPECT_EQ(e->Skip(1), S_OK);
    EXPECT_EQ(e->Skip(1), S_FALSE);
    EXPECT_EQ(e->Reset(), S_OK);
    IEnumMediaTypes* clone = nullptr;
    ASSERT_EQ(e->Clone(&clone), S_OK);
    // The clone was taken just after Reset, so it starts at the only type, and its second Next has
    // nothing left. A null count is accepted because one type is asked for.
    EXPECT_EQ(clone->Next(1, types, nullptr), S_OK);
    DeleteMediaType(types[0]);
    EXPECT_EQ(clone->Next(1, types, nullptr), S_FALSE);
    clone->Release();
    EXPECT_EQ(e->Next(2, types, nullptr), E_INVALIDARG);
    EXPECT_EQ(e->Next(1, nullptr, &fetched), E_POINTER);

    // The version alone marks the enumerator stale; the test does not change the offered type.
    // After Reset the same enumerator hands out a type again.
    stream->IncrementTypeVersion();
    EXPECT_EQ(e->Next(1, types, &fetched), VFW_E_ENUM_OUT_OF_SYNC);
    EXPECT_EQ(e->Skip(1), VFW_E_ENUM_OUT_OF_SYNC);
    EXPECT_EQ(e->Clone(&clone), VFW_E_ENUM_OUT_OF_SYNC);
    EXPECT_EQ(e->Reset(), S_OK);
    EXPECT_EQ(e->Next(1, types, &fetched), S_OK);
    DeleteMediaType(types[0]);
    e->Release();
    static_cast<IBaseFilter*>(filter)->Release();
}

}  // namespace
}  // namespace qz_test
