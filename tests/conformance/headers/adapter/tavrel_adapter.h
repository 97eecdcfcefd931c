// An integrator's adapter for a host SDK that spells a name the plug-in
// needs differently: the build names this header in TAVREL_HOST_HEADER and
// the SDK's folder, beside this one, in TAVREL_HOST_INCLUDE_DIR. It includes
// the SDK unchanged and supplies the plug-in's name as an alias; the
// conformance check then judges the result like any other header.
//
// The test SDK (made by probe_headers.cmake from our declarations) calls the
// host's 7-byte time value sdk_time7.
#pragma once

#include "host_framework.h"

using ttime_t = sdk_time7;
