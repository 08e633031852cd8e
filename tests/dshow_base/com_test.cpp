// COM identity and the plain IBaseFilter / IPin operations of a filter built on the layer.
#include <cstring>
#include <cwchar>

#include <gtest/gtest.h>

#include "tests/dshow_base/fakes.h"
#include "tests/dshow_base/test_source.h"
#include "tests/support/query_table.h"

namespace qz_test {
namespace {

using ComObjects = ComTest;

// The filter answers exactly these, every one with the same IUnknown behind it.
TEST_F(ComObjects, FilterQueryInterfaceTable) {
    // Create hands over one reference and the query below adds a second. Releasing the identity
    // first leaves the filter's own, so the final Release returns 0 only if the table check gave
    // back what it took.
    TestSource* filter = TestSource::Create();
    IUnknown* identity = nullptr;
    ASSERT_EQ(static_cast<IBaseFilter*>(filter)->QueryInterface(
                  IID_IUnknown, reinterpret_cast<void**>(&identity)),
              S_OK);
    // The false rows matter as much as the true ones: IPin, IKsPropertySet and IQualityControl
    // belong to the pin, which is a separate COM object with an identity of its own.
    ExpectQueryTable(static_cast<IBaseFilter*>(filter),
                     {
                         {"IUnknown", &IID_IUnknown, true},
                         {"IBaseFilter", &IID_IBaseFilter, true},
                         {"IMediaFilter", &IID_IMediaFilter, true},
                         {"IPersist", &IID_IPersist, true},
                         {"IAMovieSetup", &IID_IAMovieSetup, true},
                         {"IPin", &IID_IPin, false},
                         {"IKsPropertySet", &IID_IKsPropertySet, false},
                         {"IQualityControl", &IID_IQualityControl, false},
                         {"IClassFactory", &IID_IClassFactory, false},
                     },
                     {[&] { return filter->RefCount(); }, identity});
    EXPECT_EQ(static_cast<IBaseFilter*>(filter)->QueryInterface(IID_IBaseFilter, nullptr),
              E_POINTER);
    identity->Release();
    EXPECT_EQ(static_cast<IBaseFilter*>(filter)->Release(), 0u);
}

TEST_F(ComObjects, PinQueryInterfaceTableAndReferencesGoToTheFilter) {
    // Stream() adds no reference, so the pin pointer is valid only while something still counts on
    // the filter.
    TestSource* filter = TestSource::Create();
    IPin* pin = static_cast<IPin*>(filter->Stream());
    // The pin counts on its filter.
    ExpectQueryTable(pin,
                     {
                         {"IUnknown", &IID_IUnknown, true},
                         {"IPin", &IID_IPin, true},
                         {"IQualityControl", &IID_IQualityControl, true},
                         {"IKsPropertySet", &IID_IKsPropertySet, true},
                         {"IBaseFilter", &IID_IBaseFilter, false},
                         {"IMemInputPin", &IID_IMemInputPin, false},
                     },
                     {[&] { return filter->RefCount(); }});
    EXPECT_EQ(pin->QueryInterface(IID_IPin, nullptr), E_POINTER);
    // The pin's last reference is the filter's: releasing through the pin destroys both.
    pin->AddRef();
    // The count goes from 2 to 1 here, since the pin's AddRef went to the filter. The filter
    // therefore outlives its creator's reference, and the pin's Release below takes the count to
    // 0.
    static_cast<IBaseFilter*>(filter)->Release();
    // The counter is static and carries over from earlier tests, so the check is on its increase
    // and not on its value.
    const int destroyed = TestSource::s_destroyed;
    EXPECT_EQ(pin->Release(), 0u);
    EXPECT_EQ(TestSource::s_destroyed, destroyed + 1);
}

// With an outer object, every interface of the filter forwards its IUnknown calls to it, and
// only the non-delegating unknown the outer holds counts on the inner object.
TEST_F(ComObjects, AggregatedFilterDelegatesToItsOuter) {
    Outer outer;
    IClassFactory* factory = nullptr;
    ASSERT_EQ(
        DllGetClassObject(CLSID_TestSource, IID_IClassFactory, reinterpret_cast<void**>(&factory)),
        S_OK);
    // COM allows an aggregated object to be created only with IID_IUnknown. The pointer that comes
    // back is the non-delegating unknown, the outer's sole means of controlling the inner object's
    // lifetime.
    ASSERT_EQ(factory->CreateInstance(&outer, IID_IUnknown, reinterpret_cast<void**>(&outer.inner)),
              S_OK);
    factory->Release();
    // The outer owns the inner object, so a counted reference back to it would be a cycle that
    // neither side could break.
    EXPECT_EQ(outer.Refs(), 0) << "the inner object must not count on its outer";

    IBaseFilter* filter = nullptr;
    ASSERT_EQ(outer.inner->QueryInterface(IID_IBaseFilter, reinterpret_cast<void**>(&filter)),
              S_OK);
    EXPECT_EQ(outer.addRefs, 1) << "the reference handed out is the outer's";
    // The next query goes through the filter's interface, and the outer's counter must rise by
    // exactly one. That shows the call reached the outer and was not answered by the inner object
    // directly.
    const int queries = outer.queries;
    IPersist* persist = nullptr;
    EXPECT_EQ(filter->QueryInterface(IID_IPersist, reinterpret_cast<void**>(&persist)), S_OK);
    EXPECT_EQ(outer.queries, queries + 1);
    IUnknown* unk = nullptr;
    EXPECT_EQ(filter->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unk)), S_OK);
    EXPECT_EQ(unk, static_cast<IUnknown*>(&outer)) << "identity is the outer's";
    // These three references were counted on the outer, and they must go while the inner object is
    // alive: releasing outer.inner destroys the object that filter and persist point into.
    unk->Release();
    persist->Release();
    filter->Release();
    EXPECT_EQ(outer.addRefs, outer.releases);

    const int destroyed = TestSource::s_destroyed;
    EXPECT_EQ(outer.inner->Release(), 0u);
    EXPECT_EQ(TestSource::s_destroyed, destroyed + 1);
}

TEST_F(ComObjects, FilterBasics) {
    TestSource* filter = TestSource::Create();
    IBaseFilter* f = filter;
    CLSID clsid = GUID_NULL;
    EXPECT_EQ(f->GetClassID(&clsid), S_OK);
    EXPECT_TRUE(IsEqualCLSID(clsid, CLSID_TestSource));
    EXPECT_EQ(f->GetClassID(nullptr), E_POINTER);

    // Starts as State_Running, so that reading State_Stopped proves GetState wrote the value.
    FILTER_STATE state = State_Running;
    EXPECT_EQ(f->GetState(0, &state), S_OK);
    EXPECT_EQ(state, State_Stopped);
    EXPECT_EQ(f->GetState(0, nullptr), E_POINTER);

    IAMovieSetup* setup = nullptr;
    ASSERT_EQ(f->QueryInterface(IID_IAMovieSetup, reinterpret_cast<void**>(&setup)), S_OK);
    // S_FALSE is a success code, so a caller that tests with SUCCEEDED carries on.
    EXPECT_EQ(setup->Register(), S_FALSE);
    EXPECT_EQ(setup->Unregister(), S_FALSE);
    setup->Release();

    IPin* pin = nullptr;
    EXPECT_EQ(f->FindPin(L"Output", &pin), S_OK);
    EXPECT_EQ(pin, static_cast<IPin*>(filter->Stream()));
    // FindPin returns a counted reference, unlike Stream(), so it has to be released even though
    // both give the same pointer.
    pin->Release();
    // A non-null marker: the failed lookup must overwrite it with null, so that a caller who
    // ignores the result is not left with a stale pointer. The vendor string below is checked the
    // same way.
    pin = reinterpret_cast<IPin*>(1);
    EXPECT_EQ(f->FindPin(L"Input", &pin), VFW_E_NOT_FOUND);
    EXPECT_EQ(pin, nullptr);
    EXPECT_EQ(f->FindPin(L"Output", nullptr), E_POINTER);

    LPWSTR vendor = reinterpret_cast<LPWSTR>(1);
    EXPECT_EQ(f->QueryVendorInfo(&vendor), E_NOTIMPL);
    EXPECT_EQ(vendor, nullptr);
    f->Release();
}

TEST_F(ComObjects, JoinFilterGraphKeepsTheNameAndNoReferenceToTheGraph) {
    FakeGraph graph;
    TestSource* filter = TestSource::Create();
    IBaseFilter* f = filter;
    ASSERT_EQ(f->JoinFilterGraph(&graph, L"Camera"), S_OK);
    // A graph holds references on its filters, so a filter that counted on its graph would keep
    // both alive for ever. The filter stores a plain pointer, which is why it must be told to
    // leave with a null graph.
    EXPECT_EQ(graph.Refs(), 0);
    FILTER_INFO info;
    ASSERT_EQ(f->QueryFilterInfo(&info), S_OK);
    EXPECT_STREQ(info.achName, L"Camera");
    EXPECT_EQ(info.pGraph, static_cast<IFilterGraph*>(&graph));
    // QueryFilterInfo adds a reference to the graph it reports, and the caller has to give it
    // back.
    info.pGraph->Release();
    EXPECT_EQ(filter->NotifyEvent(EC_ERRORABORT, 5, 6), S_OK);
    // Both parameters are passed as 0, yet the graph receives the filter's IBaseFilter pointer as
    // the second one: NotifyEvent fills it in for EC_COMPLETE, while EC_ERRORABORT passes 5 and 6
    // through unchanged.
    EXPECT_EQ(filter->NotifyEvent(EC_COMPLETE, 0, 0), S_OK);
    const auto events = graph.Events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].code, EC_ERRORABORT);
    EXPECT_EQ(events[0].p1, 5);
    EXPECT_EQ(events[0].p2, 6);
    EXPECT_EQ(events[1].p2, reinterpret_cast<LONG_PTR>(f)) << "EC_COMPLETE names the filter";

    // Leaving clears the name as well as the graph. With no graph to take events, NotifyEvent then
    // answers E_NOTIMPL.
    ASSERT_EQ(f->JoinFilterGraph(nullptr, nullptr), S_OK);
    ASSERT_EQ(f->QueryFilterInfo(&info), S_OK);
    EXPECT_EQ(info.pGraph, nullptr);
    EXPECT_STREQ(info.achName, L"");
    EXPECT_EQ(filter->NotifyEvent(EC_ERRORABORT, 0, 0), E_NOTIMPL);
    EXPECT_EQ(f->QueryFilterInfo(nullptr), E_POINTER);
    f->Release();
}

TEST_F(ComObjects, SyncSourceIsCounted) {
    IReferenceClock* clock = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_SystemClock, nullptr, CLSCTX_INPROC_SERVER,
                               IID_IReferenceClock, reinterpret_cast<void**>(&clock)),
              S_OK);
    // The clock's count is taken as a baseline because its absolute value is the system's
    // business; the checks below look at differences from it.
    const ULONG refs = RefsOf(clock);
    TestSource* filter = TestSource::Create();
    IBaseFilter* f = filter;
    EXPECT_EQ(f->SetSyncSource(clock), S_OK);
    EXPECT_EQ(RefsOf(clock), refs + 1);
    IReferenceClock* got = nullptr;
    EXPECT_EQ(f->GetSyncSource(&got), S_OK);
    EXPECT_EQ(got, clock);
    got->Release();
    EXPECT_EQ(f->SetSyncSource(nullptr), S_OK);
    EXPECT_EQ(RefsOf(clock), refs);
    // Having no clock is a valid state, so the answer is S_OK with a null pointer, and callers
    // must test the pointer as well as the result.
    EXPECT_EQ(f->GetSyncSource(&got), S_OK);
    EXPECT_EQ(got, nullptr);
    EXPECT_EQ(f->GetSyncSource(nullptr), E_POINTER);
    // The clock is set again so that the filter is destroyed while holding it. The test's own
    // reference keeps the clock alive for the count that follows.
    f->SetSyncSource(clock);
    f->Release();  // the filter's reference goes with it
    EXPECT_EQ(RefsOf(clock), refs);
    clock->Release();
}

TEST_F(ComObjects, UnconnectedPinAnswers) {
    TestSource* filter = TestSource::Create();
    IPin* pin = filter->Stream();

    PIN_INFO info;
    ASSERT_EQ(pin->QueryPinInfo(&info), S_OK);
    EXPECT_STREQ(info.achName, L"Output");
    EXPECT_EQ(info.dir, PINDIR_OUTPUT);
    EXPECT_EQ(info.pFilter, static_cast<IBaseFilter*>(filter));
    info.pFilter->Release();
    PIN_DIRECTION dir = PINDIR_INPUT;
    EXPECT_EQ(pin->QueryDirection(&dir), S_OK);
    EXPECT_EQ(dir, PINDIR_OUTPUT);
    LPWSTR id = nullptr;
    ASSERT_EQ(pin->QueryId(&id), S_OK);
    EXPECT_STREQ(id, L"Output");
    // QueryId allocates the string with the COM task allocator, and the caller owns it.
    CoTaskMemFree(id);

    IPin* peer = reinterpret_cast<IPin*>(1);
    EXPECT_EQ(pin->ConnectedTo(&peer), VFW_E_NOT_CONNECTED);
    EXPECT_EQ(peer, nullptr);
    AM_MEDIA_TYPE mt;
    // Filled with garbage so that the null pbFormat and zero cbFormat show that the failed call
    // initialised them. A caller that frees the media type after a failure would otherwise free a
    // wild pointer.
    std::memset(&mt, 0xCC, sizeof(mt));
    EXPECT_EQ(pin->ConnectionMediaType(&mt), VFW_E_NOT_CONNECTED);
    EXPECT_EQ(mt.pbFormat, nullptr);
    EXPECT_EQ(mt.cbFormat, 0u);
    EXPECT_EQ(pin->Disconnect(), S_FALSE);

    FakeSink sink;
    CMediaType offered;
    // The type offered is the pin's own, so the refusal below is about the direction and not about
    // the format.
    filter->Stream()->GetMediaType(&offered);
    EXPECT_EQ(pin->ReceiveConnection(&sink, &offered), VFW_E_INVALID_DIRECTION);
    EXPECT_EQ(pin->EndOfStream(), E_UNEXPECTED);
    EXPECT_EQ(pin->BeginFlush(), E_UNEXPECTED);
    EXPECT_EQ(pin->EndFlush(), E_UNEXPECTED);
    // Unlike the three streaming calls above, NewSegment is accepted on this output pin.
    EXPECT_EQ(pin->NewSegment(0, 10, 1.0), S_OK);

    EXPECT_EQ(pin->QueryPinInfo(nullptr), E_POINTER);
    EXPECT_EQ(pin->QueryDirection(nullptr), E_POINTER);
    EXPECT_EQ(pin->QueryId(nullptr), E_POINTER);
    EXPECT_EQ(pin->ConnectedTo(nullptr), E_POINTER);
    EXPECT_EQ(pin->ConnectionMediaType(nullptr), E_POINTER);
    EXPECT_EQ(pin->QueryAccept(nullptr), E_POINTER);
    EXPECT_EQ(pin->EnumMediaTypes(nullptr), E_POINTER);
    EXPECT_EQ(pin->Connect(nullptr, nullptr), E_POINTER);
    static_cast<IBaseFilter*>(filter)->Release();
}

TEST_F(ComObjects, MediaTypeByPositionAndCheck) {
    TestSource* filter = TestSource::Create();
    TestStream* stream = filter->Stream();
    struct {
        int position;
        // The stream has a single type, at position 0. Past the end the result is
        // VFW_S_NO_MORE_ITEMS, a success code, so a loop that tests only with SUCCEEDED would not
        // stop there.
        HRESULT expected;
    } const positions[] = {
        {-1, E_INVALIDARG}, {0, S_OK}, {1, VFW_S_NO_MORE_ITEMS}, {7, VFW_S_NO_MORE_ITEMS}};
    for (const auto& c : positions) {
        CMediaType mt;
        EXPECT_EQ(stream->GetMediaType(c.position, &mt), c.expected) << c.position;
    }

    CMediaType offered;
    ASSERT_EQ(stream->GetMediaType(0, &offered), S_OK);
    EXPECT_EQ(stream->CheckMediaType(&offered), S_OK);
    EXPECT_EQ(static_cast<IPin*>(stream)->QueryAccept(&offered), S_OK);
    CMediaType other;
    ASSERT_EQ(other.Set(offered), S_OK);
    other.SetSampleSize(1);  // not compared
    EXPECT_EQ(stream->CheckMediaType(&other), S_OK);
    // The width sits inside the format block, which is compared, whereas the sample size changed
    // above is not. The cast relies on the stream offering a VIDEOINFOHEADER.
    reinterpret_cast<VIDEOINFOHEADER*>(other.Format())->bmiHeader.biWidth = 33;
    EXPECT_EQ(stream->CheckMediaType(&other), E_FAIL);
    // QueryAccept turns the E_FAIL of CheckMediaType into S_FALSE, so callers have to compare with
    // S_OK: SUCCEEDED would take a refusal for a yes.
    EXPECT_EQ(static_cast<IPin*>(stream)->QueryAccept(&other), S_FALSE);
    static_cast<IBaseFilter*>(filter)->Release();
}

}  // namespace
}  // namespace qz_test
