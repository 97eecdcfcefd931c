// The bodies of the runner's subcommands but history, each taking the parsed
// command line and returning the process's exit status (see main.cpp).
#pragma once

#include "options.h"

namespace smdhost {

// Loads the configuration and the plug-in, runs the devices and prints what
// they hand to the host; 2 when nothing could start.
[[nodiscard]] int run_command(const CommandLine& line);
// Lists the record's fields on standard output.
[[nodiscard]] int fields_command(const CommandLine& line);
// Prints the settings check's findings on standard output, run from the
// service's folder, and loads the plug-in as run does.
[[nodiscard]] int check_command(const CommandLine& line);
// Asks the runner on --socket for a reload and prints its outcome: 0
// reloaded, 1 refused, 2 no runner answered.
[[nodiscard]] int reload_command(const CommandLine& line);

}  // namespace smdhost
