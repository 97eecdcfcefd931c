// Reads the vtable slot of every host virtual of the declarations it is
// built against and compares it with the device's slot table. Prints one
// line per function out of place and exits 1; exits 0 when all fit. Needs
// no host library: a pointer to a virtual function is only its slot.
#include <cstdio>

#include "slot_table.h"

int main() {
  std::vector<slot_table::Entry> entries = slot_table::host_device_slots();
  for (const slot_table::Entry& e : slot_table::provider_slots()) entries.push_back(e);
  const std::vector<std::string> wrong = slot_table::mismatches(entries);
  for (const std::string& line : wrong) std::fprintf(stderr, "%s\n", line.c_str());
  if (!wrong.empty()) return 1;
  std::printf("host declarations: %zu virtual functions sit in the device's vtable slots\n",
              entries.size());
  return 0;
}
