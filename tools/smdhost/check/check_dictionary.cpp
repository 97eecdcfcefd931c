// How the check renders mode 1's pick of a dictionary file, and whether
// that file loads as the plug-in loads it.
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <optional>
#include <string>

#include "check_parts.h"
#include "dictionary_file.h"

namespace smdhost::check_parts {
namespace {

// The device type the plug-in gives its devices; it names mode-1 files.
constexpr const char* kDeviceType = "tavrel";

std::string working_folder() {
  std::string cwd = ".";
  if (char* here = getcwd(nullptr, 0)) {
    cwd = here;
    free(here);
  }
  return cwd;
}

}  // namespace

void check_mode_one(Findings& findings, bool checkValues) {
  const std::optional<std::string> picked =
      dictionary_file::pick(findings.device().data_id, kDeviceType);
  const std::string cwd = working_folder();
  if (!picked) {
    findings.note("ini", "mode 1 finds no dictionary file under " + cwd +
                             "/ini (by data id or \"tavrel\", .yaml or .ini, also in ini/altnet): "
                             "nothing is loaded");
    return;
  }
  if (dictionary_file::is_yaml(*picked)) {
    findings.note("ini",
                  "mode 1 picks " + *picked + " (from " + cwd + "): a .yaml file loads nothing");
    return;
  }
  try {
    // Read as the plug-in reads it, so a FIFO in its place is refused here too.
    const dictionary_file::Dictionary dictionary = dictionary_file::load(*picked);
    const std::size_t ai = dictionary_file::section(dictionary, "AI").size();
    const std::size_t alarm = dictionary_file::section(dictionary, "ALARM").size();
    findings.note("ini", "mode 1 picks " + *picked + " (from " + cwd + "): " + std::to_string(ai) +
                             " AI, " + std::to_string(alarm) + " ALARM");
    if (!checkValues) {
      findings.warn("appSetting.check_values", "off in mode 1: no values reach the checks");
    }
  } catch (const std::exception& e) {
    findings.warn("ini", "mode 1 picks " + *picked + " (from " + cwd +
                             "), which does not load: " + e.what() + "; InitSetting will throw");
  }
}

}  // namespace smdhost::check_parts
