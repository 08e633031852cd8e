/*
 * Polls a filter graph until it reaches a state, and searches a filter's pins for a direction.
 */
#include "tests/support/graph.h"
#include "tests/support/owners.h"

namespace qz_test {

HRESULT WaitForGraphState(IMediaControl* control, OAFilterState state) {
    for (int i = 0; i < 100; i++) {
        OAFilterState now = State_Stopped;
        const HRESULT hr = control->GetState(100, &now);
        // A success code with another state falls through to the next of 100 rounds, each waiting
        // up to 100 ms.
        if ((hr == S_OK || hr == VFW_S_CANT_CUE) && now == state) return S_OK;
        if (FAILED(hr)) return hr;
    }
    return E_FAIL;
}

HRESULT FindPin(IBaseFilter* filter, PIN_DIRECTION direction, IPin** pin) {
    *pin = nullptr;
    qz::ComPtr<IEnumPins> pins;
    const HRESULT hr = filter->EnumPins(pins.put());
    if (FAILED(hr)) return hr;
    IPin* next = nullptr;
    // S_OK only: S_FALSE means the enumeration is over.
    while (pins->Next(1, &next, nullptr) == S_OK) {
        PIN_DIRECTION d;
        if (SUCCEEDED(next->QueryDirection(&d)) && d == direction) {
            *pin = next;
            // The reference that Next gave passes to the caller, so only the pins passed over are
            // released.
            return S_OK;
        }
        next->Release();
    }
    return VFW_E_NOT_FOUND;
}

}  // namespace qz_test
