// Wine's filter graph as the Windows tests drive it.
#pragma once

#include <dshow.h>
#include <windows.h>

namespace qz_test {

// Waits (bounded, about ten seconds) until the graph reports `state`. Run and Pause may answer
// S_FALSE while the graph is still on its way there; paused, a graph with a live source answers
// VFW_S_CANT_CUE, which counts as there. Answers S_OK, the failure GetState gave, or E_FAIL when
// the graph never arrived.
HRESULT WaitForGraphState(IMediaControl* control, OAFilterState state);

// The filter's first pin of `direction`, with one reference for the caller in *pin; VFW_E_NOT_FOUND
// (and null) when it has none.
HRESULT FindPin(IBaseFilter* filter, PIN_DIRECTION direction, IPin** pin);

}  // namespace qz_test
