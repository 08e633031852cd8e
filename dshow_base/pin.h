// The pins of the DirectShow base layer, one class to a header: CBasePin (base_pin.h),
// CBaseOutputPin (output_pin.h), CSourceStream (source_stream.h) and CSampleStateLock
// (sample_state_lock.h). A pin belongs to a filter, so the filters come with them.
#pragma once

#include "dshow_base/base_pin.h"
#include "dshow_base/filter.h"
#include "dshow_base/output_pin.h"
#include "dshow_base/sample_state_lock.h"
#include "dshow_base/source_stream.h"
