// The usage lines: each subcommand's options laid out as the usage item
// table says, wrapped to a width, and the runner's usage of all of them.
#include <algorithm>
#include <set>

#include "option_table.h"

namespace smdhost {
namespace {

// clang-format off
const std::vector<UsageItem> kUsage = {
    {Command::Run, "--json"},
    {Command::Run, "--history", false, "--restore"},
    {Command::Run, "--ticks"},
    {Command::Run, "--fields"},
    {Command::Run, "--check|--no-check"},
    {Command::Run, "--quiet|--verbose"},
    {Command::Run, "--alarms"},
    {Command::Run, "--metrics", false, "--web.enable-lifecycle"},
    {Command::Run, "--web.config.file"},
    {Command::Run, "--log-format"},
    {Command::History, "--db", true},
    {Command::History, "--data-id", true},
    {Command::History, "--csv|--json"},
    {Command::History, "--fields"},
    {Command::History, "--limit"},
    {Command::History, "--since"},
    {Command::Fields, "--json"},
    {Command::Reload, "--socket", true},
    {Command::Reload, "--timeout"},
};
// clang-format on

// A usage line wraps before it would pass this many columns.
constexpr std::size_t kUsageWidth = 88;

// The option names of an item's options text.
std::vector<std::string> alternatives(const char* options) {
  std::vector<std::string> names;
  const std::string text = options;
  for (std::size_t start = 0; start <= text.size();) {
    const std::size_t bar = std::min(text.find('|', start), text.size());
    names.push_back(text.substr(start, bar - start));
    start = bar + 1;
  }
  return names;
}

// "smdhost history --db FILE ..." wrapped under its first option; first is
// what comes before it on the first line ("usage: " or its indent).
std::string usage_line(Command command, const std::string& first) {
  std::string head = "smdhost ";
  head += command == Command::Run ? "[run]" : command_name(command);
  if (takes_config(command)) head += " CONFIG";
  std::vector<std::string> items;
  std::set<const OptionRow*> shown;
  for (const UsageItem& item : kUsage) {
    if (item.command != command) continue;
    std::string text;
    for (const std::string& name : alternatives(item.options)) {
      const OptionRow& row = option_named(name);
      text += (text.empty() ? "" : "|") + usage_form(row);
      shown.insert(&row);
    }
    if (item.within != nullptr) {
      const OptionRow& row = option_named(item.within);
      text += " [" + usage_form(row) + "]";
      shown.insert(&row);
    }
    items.push_back(item.required ? text : "[" + text + "]");
  }
  for (const OptionRow& row : option_table()) {
    if ((row.commands & bit(command)) == 0 || row.commands == kAllCommands ||
        shown.count(&row) != 0) {
      continue;
    }
    items.push_back("[" + usage_form(row) + "]");
  }
  std::string out = first + head;
  const std::size_t indent = first.size() + head.size() + 1;
  std::size_t column = out.size();
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i != 0 && column + 1 + items[i].size() > kUsageWidth) {
      out += "\n" + std::string(indent - 1, ' ');
      column = indent - 1;
    }
    out += " " + items[i];
    column += 1 + items[i].size();
  }
  return out + "\n";
}

}  // namespace

std::string usage_pointer(Command command) {
  return std::string("see smdhost help ") + command_name(command);
}

const std::vector<UsageItem>& usage_layout() { return kUsage; }

std::string usage_text(Command command) {
  if (command != Command::Run) return usage_line(command, "usage: ");
  // The run command's usage is the runner's: every subcommand's line.
  const std::string indent(std::string("usage: ").size(), ' ');
  std::string out = usage_line(Command::Run, "usage: ");
  for (Command c : {Command::History, Command::Fields, Command::Check, Command::Reload}) {
    out += usage_line(c, indent);
  }
  std::string everywhere;
  for (const OptionRow& row : option_table()) {
    if (row.commands != kAllCommands) continue;
    if (!everywhere.empty()) everywhere += " | ";
    everywhere += row.name;
  }
  return out + indent + "smdhost [COMMAND] " + everywhere + "\n" + indent +
         "smdhost help [COMMAND]\n";
}

}  // namespace smdhost
