/*
 * Implements a DirectShow sink whose single pin timestamps each sample, may hold it, and stores a
 * record in a buffer sized at construction. The filter's state calls steer the streaming thread
 * through two manual-reset events: m_running lets held samples go, and m_flushing breaks off the
 * waits. m_lock covers the state changes and the clock pointer, but is not held during a wait. Pin
 * and filter share one reference count, so a reference to either keeps both alive.
 */
#include "tests/e2e/sink_filter.h"

#include <cstring>
#include <new>

namespace qz_test {

// {5C0B9E3A-2F4D-4E61-A8B7-3D2C1F0E9A84}
constexpr CLSID kSinkClsid = {
    0x5c0b9e3a, 0x2f4d, 0x4e61, {0xa8, 0xb7, 0x3d, 0x2c, 0x1f, 0x0e, 0x9a, 0x84}};
// Serves both as the name given to the pin and as the identifier FindPin looks up.
constexpr wchar_t kPinName[] = L"In";

// Whole seconds and the remainder are scaled separately, because multiplying the full counter by
// 10000000 could overflow 64 bits. With a frequency of 3000000 and a counter of 7500000, the parts
// are 20000000 and 5000000, together 2.5 seconds.
int64_t NowTicks() {
    LARGE_INTEGER f, c;
    QueryPerformanceFrequency(&f);
    QueryPerformanceCounter(&c);
    return c.QuadPart / f.QuadPart * 10000000 + c.QuadPart % f.QuadPart * 10000000 / f.QuadPart;
}

namespace {

// Holds the critical section for a scope, so early returns leave it too. A copy would leave it
// twice, hence the deleted copy operations.
class Lock {
  public:
    explicit Lock(CRITICAL_SECTION* cs) : m_cs(cs) { EnterCriticalSection(cs); }
    ~Lock() { LeaveCriticalSection(m_cs); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

  private:
    CRITICAL_SECTION* m_cs;
};

}  // namespace

// The filter's input pin: the shared plumbing, a video type only, the camera's allocator, and
// Receive as a renderer of the filter's kind does it.
class RendererPin : public SinkPin {
  public:
    explicit RendererPin(SinkFilter* filter) : SinkPin(filter, kPinName), m_filter(filter) {
        getAllocatorResult = VFW_E_NO_ALLOCATOR;  // the camera's own allocator
    }

    // The pin lives as long as its filter.
    STDMETHODIMP_(ULONG) AddRef() noexcept override { return m_filter->AddRef(); }
    // May destroy the filter, and this pin with it, when the last reference goes.
    STDMETHODIMP_(ULONG) Release() noexcept override { return m_filter->Release(); }

    // The size check guarantees that the format block can be read as the VIDEOINFOHEADER that
    // Connected returns.
    STDMETHODIMP QueryAccept(const AM_MEDIA_TYPE* pmt) noexcept override {
        if (pmt == nullptr) return E_POINTER;
        const bool ok = pmt->majortype == MEDIATYPE_Video && pmt->subtype == MEDIASUBTYPE_RGB24 &&
                        pmt->formattype == FORMAT_VideoInfo && pmt->pbFormat != nullptr &&
                        pmt->cbFormat >= sizeof(VIDEOINFOHEADER);
        return ok ? S_OK : S_FALSE;
    }
    STDMETHODIMP BeginFlush() noexcept override {
        SetEvent(m_filter->m_flushing.get());
        return S_OK;
    }
    STDMETHODIMP EndFlush() noexcept override {
        // A stopped filter keeps the event set, so that a late Receive still finds its waits
        // ended.
        if (m_filter->m_state != State_Stopped) ResetEvent(m_filter->m_flushing.get());
        return S_OK;
    }

  protected:
    // Takes the arrival time before anything that can block, then applies the stall, the pause
    // hold and the clock hold in that order. A sample whose hold is broken off returns S_FALSE and
    // leaves no record.
    HRESULT OnReceive(IMediaSample* pSample, LONG) noexcept override {
        SinkFilter* f = m_filter;
        Received r{};
        r.arrivalTicks = NowTicks();
        // The zero timeout only polls the event. A flush alone does not refuse the sample here;
        // the filter must also be stopped.
        if (WaitForSingleObject(f->m_flushing.get(), 0) == WAIT_OBJECT_0 &&
            f->m_state == State_Stopped) {
            return VFW_E_WRONG_STATE;
        }
        r.clockTicks = -1;
        IReferenceClock* clock = nullptr;
        {
            Lock lock(&f->m_lock);  // a test may change the clock while samples flow
            clock = f->m_clock;
            // The extra reference keeps the clock alive after the lock is left, even if
            // SetSyncSource replaces it before GetTime is called.
            if (clock != nullptr) clock->AddRef();
        }
        if (clock != nullptr) {
            REFERENCE_TIME t = 0;
            if (SUCCEEDED(clock->GetTime(&t))) r.clockTicks = t;
            clock->Release();
        }
        r.discontinuity = pSample->IsDiscontinuity() == S_OK;
        r.timeResult = pSample->GetTime(&r.start, &r.end);
        r.length = pSample->GetActualDataLength();
        BYTE* bytes = nullptr;
        // For a shorter sample or a failed GetPointer, firstBytes keeps its zeros.
        if (SUCCEEDED(pSample->GetPointer(&bytes)) && r.length >= 3) {
            std::memcpy(r.firstBytes, bytes, 3);
        }
        r.shownTicks = r.arrivalTicks;
        // Taking the value and clearing it in one step makes the stall apply to a single sample. A
        // flush or stop shortens the wait, but the sample carries on to the steps below.
        const DWORD stall = f->m_stallMs.exchange(0);
        if (stall != 0) {
            WaitForSingleObject(f->m_flushing.get(), stall);
            f->m_stallEnd.store(NowTicks());
        }
        if (f->m_blockWhilePaused.load()) {
            HANDLE running[2] = {f->m_flushing.get(), f->m_running.get()};
            // Only m_running, at index 1, lets the sample continue. If both events are set, the
            // lower index wins, so flushing takes precedence; 30 seconds without either also drops
            // the sample.
            if (WaitForMultipleObjects(2, running, FALSE, 30000) != WAIT_OBJECT_0 + 1) {
                return S_FALSE;
            }
        }
        // A sample without a start time has no due time and is recorded without this hold.
        if (f->m_followClock && SUCCEEDED(r.timeResult)) {
            // Paused: hold the sample until the filter runs, as a renderer does.
            HANDLE running[2] = {f->m_flushing.get(), f->m_running.get()};
            if (WaitForMultipleObjects(2, running, FALSE, 30000) != WAIT_OBJECT_0 + 1) {
                return S_FALSE;
            }
            for (;;) {
                const int64_t wait = f->m_runTicks + r.start - NowTicks();
                if (wait <= 0) break;
                // Converts 100 ns ticks to milliseconds and adds one, so that less than a
                // millisecond left does not become a zero timeout: 15000 ticks wait 2 ms. The loop
                // then checks the time again.
                if (WaitForSingleObject(f->m_flushing.get(), DWORD(wait / 10000 + 1)) ==
                    WAIT_OBJECT_0) {
                    return S_FALSE;
                }
            }
            r.shownTicks = NowTicks();
        }
        // The count goes on rising past the capacity, but samples beyond it are not stored.
        const size_t n = f->m_count.fetch_add(1);
        if (n < f->m_records.size()) f->m_records[n] = r;
        return S_OK;
    }

  private:
    SinkFilter* m_filter;
};

namespace {

// Enumerates the one pin: m_position is 0 before it and 1 after it. The counted pin keeps the
// filter alive as long as the enumerator exists.
class PinEnum : public IEnumPins {
  public:
    PinEnum(IPin* pin, ULONG position) : m_pin(pin), m_position(position) { m_pin->AddRef(); }
    virtual ~PinEnum() { m_pin->Release(); }
    PinEnum(const PinEnum&) = delete;
    PinEnum& operator=(const PinEnum&) = delete;

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) noexcept override {
        if (ppv == nullptr) return E_POINTER;
        if (riid != IID_IUnknown && riid != IID_IEnumPins) {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        *ppv = this;
        AddRef();
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() noexcept override { return ++m_refs; }
    STDMETHODIMP_(ULONG) Release() noexcept override {
        const ULONG refs = --m_refs;
        if (refs == 0) delete this;
        return refs;
    }
    STDMETHODIMP Next(ULONG cPins, IPin** ppPins, ULONG* pcFetched) noexcept override {
        if (ppPins == nullptr) return E_POINTER;
        ULONG fetched = 0;
        if (cPins > 0 && m_position == 0) {
            ppPins[0] = m_pin;
            m_pin->AddRef();
            m_position = 1;
            fetched = 1;
        }
        if (pcFetched != nullptr) *pcFetched = fetched;
        // Asking for two pins yields one and S_FALSE; asking for none yields S_OK.
        return fetched == cPins ? S_OK : S_FALSE;
    }
    STDMETHODIMP Skip(ULONG cPins) noexcept override {
        // From position 0, Skip(1) succeeds, while Skip(2) also stops at 1 but returns S_FALSE.
        const ULONG left = 1 - m_position;
        m_position = cPins >= left ? 1 : m_position + cPins;
        return cPins <= left ? S_OK : S_FALSE;
    }
    STDMETHODIMP Reset() noexcept override {
        m_position = 0;
        return S_OK;
    }
    STDMETHODIMP Clone(IEnumPins** ppEnum) noexcept override {
        if (ppEnum == nullptr) return E_POINTER;
        *ppEnum = new (std::nothrow) PinEnum(m_pin, m_position);
        return *ppEnum != nullptr ? S_OK : E_OUTOFMEMORY;
    }

  private:
    std::atomic<ULONG> m_refs{1};
    IPin* m_pin;  // counted
    ULONG m_position;
};

}  // namespace

// The events start as State_Stopped needs them: running clear, flushing set. The reference count
// starts at 1, which belongs to the creator.
SinkFilter::SinkFilter(size_t capacity, bool followClock)
    : m_pin(new RendererPin(this)),
      m_followClock(followClock),
      m_running(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      m_flushing(CreateEventW(nullptr, TRUE, TRUE, nullptr)),
      m_records(capacity) {
    InitializeCriticalSection(&m_lock);
}

// The pin has no count of its own, so it is deleted here. The graph pointer was never counted and
// is not released.
SinkFilter::~SinkFilter() {
    delete m_pin;
    if (m_clock != nullptr) m_clock->Release();
    DeleteCriticalSection(&m_lock);
}

IPin* SinkFilter::Pin() {
    return m_pin;
}

// Returns a copy limited to the capacity: 130 samples with room for 100 give 100 records. The
// count rises before a record is written, so call this once streaming has ended.
std::vector<Received> SinkFilter::Records() const {
    const size_t n = m_count.load();
    return std::vector<Received>(
        m_records.begin(),
        m_records.begin() + std::ptrdiff_t(n < m_records.size() ? n : m_records.size()));
}

void SinkFilter::Reset() {
    m_count = 0;
    m_pin->endOfStreams = 0;
}

long SinkFilter::EndOfStreams() const {
    return m_pin->endOfStreams;
}

const VIDEOINFOHEADER* SinkFilter::Connected() const {
    const AM_MEDIA_TYPE* type = m_pin->ConnectionType();
    return type != nullptr ? reinterpret_cast<const VIDEOINFOHEADER*>(type->pbFormat) : nullptr;
}

// All fields are zero while the pin has no notified allocator.
ALLOCATOR_PROPERTIES SinkFilter::AllocatorProperties() const {
    ALLOCATOR_PROPERTIES props{};
    if (IMemAllocator* allocator = m_pin->NotifiedAllocator()) allocator->GetProperties(&props);
    return props;
}

// The four interfaces form a single inheritance chain, so one pointer serves them all.
STDMETHODIMP SinkFilter::QueryInterface(REFIID riid, void** ppv) noexcept {
    if (ppv == nullptr) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IPersist || riid == IID_IMediaFilter ||
        riid == IID_IBaseFilter) {
        *ppv = static_cast<IBaseFilter*>(this);
        AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) SinkFilter::AddRef() noexcept {
    return ++m_refs;
}

STDMETHODIMP_(ULONG) SinkFilter::Release() noexcept {
    const ULONG refs = --m_refs;
    if (refs == 0) delete this;
    return refs;
}

STDMETHODIMP SinkFilter::GetClassID(CLSID* pClassID) noexcept {
    if (pClassID == nullptr) return E_POINTER;
    *pClassID = kSinkClsid;
    return S_OK;
}

// Setting m_flushing wakes a Receive that is being held; once the state is stopped, OnReceive
// refuses further samples.
STDMETHODIMP SinkFilter::Stop() noexcept {
    SetEvent(m_flushing.get());
    ResetEvent(m_running.get());
    Lock lock(&m_lock);
    m_state = State_Stopped;
    return S_OK;
}

// Clearing m_running makes samples wait again, and clearing m_flushing allows those waits to
// block.
STDMETHODIMP SinkFilter::Pause() noexcept {
    Lock lock(&m_lock);
    ResetEvent(m_running.get());
    ResetEvent(m_flushing.get());
    m_state = State_Paused;
    return S_OK;
}

// Running again after a pause restarts stream time at 0, while a repeated Run keeps the origin.
STDMETHODIMP SinkFilter::Run(REFERENCE_TIME) noexcept {
    Lock lock(&m_lock);
    // The clock this sink follows: stream time 0 is now. A graph without a reference clock gives
    // no meaningful tStart.
    if (m_state != State_Running) m_runTicks = NowTicks();
    ResetEvent(m_flushing.get());
    m_state = State_Running;
    // Signalled last, because a held Receive wakes here and computes its due time from m_runTicks.
    SetEvent(m_running.get());
    return S_OK;
}

STDMETHODIMP SinkFilter::GetState(DWORD, FILTER_STATE* State) noexcept {
    if (State == nullptr) return E_POINTER;
    Lock lock(&m_lock);
    *State = m_state;
    return S_OK;
}

STDMETHODIMP SinkFilter::SetSyncSource(IReferenceClock* pClock) noexcept {
    Lock lock(&m_lock);
    // The new clock is counted before the old one is released, so passing the same clock again
    // cannot destroy it.
    if (pClock != nullptr) pClock->AddRef();
    if (m_clock != nullptr) m_clock->Release();
    m_clock = pClock;
    return S_OK;
}

STDMETHODIMP SinkFilter::GetSyncSource(IReferenceClock** pClock) noexcept {
    if (pClock == nullptr) return E_POINTER;
    Lock lock(&m_lock);
    *pClock = m_clock;
    if (m_clock != nullptr) m_clock->AddRef();
    return S_OK;
}

STDMETHODIMP SinkFilter::EnumPins(IEnumPins** ppEnum) noexcept {
    if (ppEnum == nullptr) return E_POINTER;
    *ppEnum = new (std::nothrow) PinEnum(m_pin, 0);
    return *ppEnum != nullptr ? S_OK : E_OUTOFMEMORY;
}

STDMETHODIMP SinkFilter::FindPin(LPCWSTR Id, IPin** ppPin) noexcept {
    if (Id == nullptr || ppPin == nullptr) return E_POINTER;
    if (wcscmp(Id, kPinName) != 0) {
        *ppPin = nullptr;
        return VFW_E_NOT_FOUND;
    }
    *ppPin = m_pin;
    m_pin->AddRef();
    return S_OK;
}

STDMETHODIMP SinkFilter::QueryFilterInfo(FILTER_INFO* pInfo) noexcept {
    if (pInfo == nullptr) return E_POINTER;
    wcscpy_s(pInfo->achName, L"Sink");
    pInfo->pGraph = m_graph;
    // The caller receives a counted graph pointer and must release it.
    if (m_graph != nullptr) m_graph->AddRef();
    return S_OK;
}

STDMETHODIMP SinkFilter::JoinFilterGraph(IFilterGraph* pGraph, LPCWSTR) noexcept {
    m_graph = pGraph;
    return S_OK;
}

STDMETHODIMP SinkFilter::QueryVendorInfo(LPWSTR* pVendorInfo) noexcept {
    if (pVendorInfo != nullptr) *pVendorInfo = nullptr;
    return E_NOTIMPL;
}

}  // namespace qz_test
