// The one way the plug-in, the data-device layer and the stand-in host reach
// the host framework's declarations.
//
// By default these are our own, host/include/smd_device.h. A build for a
// host with an SDK of its own points TAVREL_HOST_INCLUDE_DIR at the SDK's
// folder and TAVREL_HOST_HEADER at its header (or at an adapter header of
// the integrator's that includes the SDK and supplies the names it spells
// differently); the build passes the header's name in as a macro. Nothing
// else may include a host header directly, and the conformance check
// (host/conformance) tells at build time whether what comes through here
// fits the plug-in.
#pragma once

#ifndef TAVREL_HOST_HEADER
#define TAVREL_HOST_HEADER "smd_device.h"
#endif

#include TAVREL_HOST_HEADER
