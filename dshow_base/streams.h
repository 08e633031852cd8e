// The whole DirectShow base layer in one include.
#pragma once

#include "dshow_base/single_interface_object.h"
#include "dshow_base/enumerators.h"
#include "dshow_base/factory.h"
#include "dshow_base/filter.h"
#include "dshow_base/lock.h"
#include "dshow_base/media_type.h"
#include "dshow_base/pin.h"
#include "dshow_base/registry.h"
#include "dshow_base/thread.h"
#include "dshow_base/unknown.h"
