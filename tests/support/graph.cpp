#include "tests/support/graph.h"

namespace qz_test {

HRESULT WaitForGraphState(IMediaControl* control, OAFilterState state) {
    for (int i = 0; i < 100; i++) {
        OAFilterState now = State_Stopped;
        const HRESULT hr = control->GetState(100, &now);
        if ((hr == S_OK || hr == VFW_S_CANT_CUE) && now == state) return S_OK;
        if (FAILED(hr)) return hr;
    }
    return E_FAIL;
}

}  // namespace qz_test
