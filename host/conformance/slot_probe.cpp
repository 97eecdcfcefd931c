// Reads the vtable slot of every host virtual of the declarations it is
// built against and compares it with the device's slot table, and checks
// that every host base starts where its derived class starts. Prints one
// line per item out of place and exits 1; exits 0 when all fit. Needs no
// host library (a pointer to a virtual function is only its slot), so it is
// built with the plug-in against any host SDK and run on the target or under
// qemu-arm.
#include <cstdio>

#include "slot_table.h"

int main() {
  std::vector<slot_table::Entry> entries = slot_table::host_device_slots();
  for (const slot_table::Entry& e : slot_table::provider_slots()) entries.push_back(e);
  std::vector<std::string> wrong = slot_table::mismatches(entries);
  for (const std::string& line : slot_table::base_order_mismatches()) wrong.push_back(line);
  for (const std::string& line : wrong) std::fprintf(stderr, "%s\n", line.c_str());
  if (!wrong.empty()) return 1;
  std::printf(
      "host declarations: %zu virtual functions sit in the device's vtable slots, "
      "every base at byte 0\n",
      entries.size());
  return 0;
}
