// Where the committed simulator profiles live, fixed at build time so that a
// test finds them from any working directory (also under the emulator).
#pragma once

#include <string>

namespace tavrel_test {

// Absolute path of the source tree's sim/ folder.
[[nodiscard]] std::string profile_dir();

// Absolute path of sim/<community>.snmprec.
[[nodiscard]] std::string profile_file(const std::string& community = "controller");

// The controller's subtree, as walked by the device.
inline constexpr const char* kControllerRoot = "1.3.6.1.4.1.2011.6.178.1.1";

}  // namespace tavrel_test
