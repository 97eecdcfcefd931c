// `smdhost check CONFIG`: a dry run that reads each device's settings the
// way the plug-in will and says beforehand what that reading will do. It
// sends nothing over the network; the command (commands.cpp) also loads the
// plug-in as run does.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace smdhost {

struct Finding {
  // Note: what the plug-in will do, said for the user's information (which
  // dictionary file mode 1 picks); it does not change the exit status.
  enum class Severity { Warning, Unusable, Note };
  Severity severity = Severity::Warning;
  std::string device;                    // "device 7" (data id), empty for the file itself
  std::string key;                       // the settings key it is about, e.g. "appSetting.comunity"
  std::string text;                      // what the plug-in will do with it
  std::optional<std::uint32_t> data_id;  // the device's, empty for the file itself
};

// The credentials the service is given (LoadCredential=NAME:FILE): NAME and
// the FILE it is copied from, so that a passphrase file named
// ${CREDENTIALS_DIRECTORY}/NAME is checked as FILE.
using CredentialSources = std::vector<std::pair<std::string, std::string>>;

// The findings for the configuration file at path, in file order. A file
// that the runner would refuse gives one Unusable finding. A passphrase file
// under ${CREDENTIALS_DIRECTORY} is read from its source in credentials, or
// else under the environment's CREDENTIALS_DIRECTORY; without either the
// check says it cannot read it. Mode-1 dictionaries are looked for under
// ./ini of the working folder.
[[nodiscard]] std::vector<Finding> check_config(const std::string& path,
                                                const CredentialSources& credentials = {});

// One line per finding: "smdhost: check: device 7: appSetting.comunity: ...".
[[nodiscard]] std::string format_finding(const Finding& finding);

// 0 no findings (notes only), 1 warnings, 2 the file is unusable.
[[nodiscard]] int check_exit_status(const std::vector<Finding>& findings);

// The check at the start of a run: writes the findings for the file at
// path as the runner's own lines on standard error (runner_log.h), the
// warnings, and the notes too when notes. A file that is unusable is named
// only when notes (the run's own loading names it otherwise); true then,
// and the run stops.
[[nodiscard]] bool log_start_check(const std::string& path, bool notes);

}  // namespace smdhost
