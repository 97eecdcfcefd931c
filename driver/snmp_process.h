// Process-wide net-snmp state shared by every device of the process.
#pragma once

#include <mutex>

namespace snmp_process {

// Initialises the library once per process; every device calls it before
// it touches a session.
void ensure_initialised();

// Serialises session open and close: the library's open path touches
// process-wide state even in its single-session API.
std::mutex& session_mutex();

}  // namespace snmp_process
