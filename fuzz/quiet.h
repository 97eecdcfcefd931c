// What a harness does so that millions of inputs write nothing: the lines
// of the code under test are dropped where they are made, and libFuzzer's
// own output (standard error) stays as it is.
#pragma once

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include <cstdlib>
#include <iostream>

#include "diagnostics.h"

namespace fuzz {

inline int drop_line(netsnmp_log_handler*, int, const char*) { return 1; }

// Settings and round lines (std::cout), the plug-in's "tavrel:" lines, and
// net-snmp's log: a handler of the harness's own is in place before the
// first device, so the plug-in leaves the library's log to it, as it does
// in a host that set up logging.
inline void quiet() {
  std::cout.setstate(std::ios::badbit);
  diagnostics::set_stream(nullptr);
  netsnmp_log_handler* handler =
      netsnmp_register_loghandler(NETSNMP_LOGHANDLER_CALLBACK, LOG_DEBUG);
  if (handler == nullptr) std::abort();
  handler->handler = drop_line;
}

}  // namespace fuzz
