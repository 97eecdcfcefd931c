// `smdhost check CONFIG`: a dry run that reads each device's settings the
// way the plug-in will and says beforehand what that reading will do. It
// loads no plug-in and sends nothing over the network.
#pragma once

#include <string>
#include <vector>

namespace smdhost {

struct Finding {
  // Note: what the plug-in will do, said for the user's information (which
  // dictionary file mode 1 picks); it does not change the exit status.
  enum class Severity { Warning, Unusable, Note };
  Severity severity = Severity::Warning;
  std::string device;  // "device 7" (data id), empty for the file itself
  std::string key;     // the settings key it is about, e.g. "appSetting.comunity"
  std::string text;    // what the plug-in will do with it
};

// The findings for the configuration file at path, in file order. A file
// that the runner would refuse gives one Unusable finding.
[[nodiscard]] std::vector<Finding> check_config(const std::string& path);

// One line per finding: "smdhost: check: device 7: appSetting.comunity: ...".
[[nodiscard]] std::string format_finding(const Finding& finding);

// 0 no findings (notes only), 1 warnings, 2 the file is unusable.
[[nodiscard]] int check_exit_status(const std::vector<Finding>& findings);

}  // namespace smdhost
