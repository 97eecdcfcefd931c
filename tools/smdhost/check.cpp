#include "check.h"

#include <algorithm>

#include "config.h"

namespace smdhost {

std::vector<Finding> check_config(const std::string& path) {
  std::vector<Finding> findings;
  try {
    (void)load_config(path);
  } catch (const ConfigError& e) {
    findings.push_back({Finding::Severity::Unusable, "", "", e.what()});
  }
  return findings;
}

std::string format_finding(const Finding& finding) {
  std::string line = "smdhost: check: ";
  if (!finding.device.empty()) line += finding.device + ": ";
  if (!finding.key.empty()) line += finding.key + ": ";
  return line + finding.text;
}

int check_exit_status(const std::vector<Finding>& findings) {
  int status = 0;
  for (const Finding& f : findings) {
    status = std::max(status, f.severity == Finding::Severity::Unusable ? 2 : 1);
  }
  return status;
}

}  // namespace smdhost
