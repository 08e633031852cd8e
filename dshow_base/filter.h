// The filters of the DirectShow base layer, one class to a header: CBaseFilter
// (base_filter.h), CStateChangeLock (state_change_lock.h) and CSource (source.h).
#pragma once

#include "dshow_base/base_filter.h"
#include "dshow_base/source.h"
#include "dshow_base/state_change_lock.h"
