// smdhost: the stand-in host runner.
//
//   smdhost [run] CONFIG [options]     run a plug-in's devices, --metrics ADDRESS:PORT
//                                      to serve them to Prometheus (see --help)
//   smdhost history --db FILE --data-id N [options]
//   smdhost fields [--json]
//   smdhost check CONFIG [--chdir DIR] [--credential NAME=FILE ...]
//   smdhost reload --socket PATH [--timeout DURATION]
//
// Exit status: 0 done (also after SIGINT/SIGTERM), 1 a finite run ended with
// a device down or a failure while running, 2 a bad command line,
// configuration, plug-in or history file (nothing written); 130/143 a second
// stop signal. reload: 0 reloaded, 1 refused, 2 no runner answered.
#include <clocale>
#include <cstdio>
#include <string>
#include <vector>

#include "commands.h"
#include "field_filter.h"
#include "history.h"
#include "json_line.h"
#include "options.h"
#include "record_view.h"
#include "runner_log.h"
#include "smdhost_version.h"
#include "stop_signals.h"

namespace {

using smdhost::CommandLine;

int history_command(const CommandLine& line) {
  const smdhost::FieldFilter fields(line.fields);
  try {
    smdhost::History history = smdhost::History::open_read_only(line.db);
    const std::vector<smdhost::HistoryRow> rows =
        history.select(*line.data_id, line.since_ms, line.limit);
    if (line.csv) std::printf("%s\n", smdhost::csv_header(fields).c_str());
    for (const smdhost::HistoryRow& row : rows) {
      if (row.record.size() != smdhost::kRecordSize) {
        std::fprintf(stderr, "smdhost: %s: row %lld holds %zu bytes, not a record\n",
                     line.db.c_str(), static_cast<long long>(row.id), row.record.size());
        continue;
      }
      auto view = smdhost::decode_record(row.record.data(), row.record.size(), row.update_offset);
      fields.apply(view);
      if (line.csv) {
        std::printf("%s\n", smdhost::csv_row(row.id, row.saved_at, view).c_str());
      } else if (line.json) {
        // The raw bytes only when every field is shown or they were asked for.
        const unsigned char* hex =
            line.fields.empty() || line.record_hex ? row.record.data() : nullptr;
        std::printf("%s\n",
                    smdhost::record_json(view, hex,
                                         {{"id", Json::Int64(row.id)}, {"saved_at", row.saved_at}})
                        .c_str());
      } else {
        std::printf("%s\n", smdhost::history_line(row.id, row.saved_at, view).c_str());
      }
    }
    if (rows.empty()) {
      // With --since the device may well have older rows: say which ones are missing.
      const std::string since = line.since_ms ? " saved since " + line.since : "";
      std::fprintf(stderr, "smdhost: %s: no records of data id %u%s\n", line.db.c_str(),
                   *line.data_id, since.c_str());
    }
  } catch (const smdhost::HistoryError& e) {
    std::fprintf(stderr, "smdhost: %s\n", e.what());
    return 2;
  }
  return 0;
}

// Blocks the stop and reload signals before any library's initializer
// runs: a .preinit_array entry of the executable runs right after the
// dynamic loader's relocations, first of all the process's code. A signal
// that comes from then on waits, pending, for the watcher thread that main
// starts: a SIGHUP is then a reload, made once the configuration is up.
void block_early(int /*argc*/, char** /*argv*/, char** /*envp*/) { smdhost::block_stop_signals(); }
[[gnu::section(".preinit_array"), gnu::used]] void (*const kBlockEarly)(int, char**,
                                                                        char**) = block_early;

}  // namespace

int main(int argc, char** argv) {
  // As hosts do: the process takes the user's locale. The plug-in and the
  // runner's own outputs read and write numbers in the C form regardless.
  std::setlocale(LC_ALL, "");
  // Stop signals are taken by one thread of the runner's own, so every
  // other thread (the devices' samplers included) inherits them blocked.
  smdhost::block_stop_signals();
  smdhost::watch_stop_signals();

  CommandLine line;
  try {
    line = smdhost::parse_command_line({argv + 1, argv + argc});
  } catch (const smdhost::UsageError& e) {
    // Nothing given at all: the reader wants the usage. Otherwise one line
    // that says what is wrong and where to read more.
    if (argc == 1) {
      std::fprintf(stderr, "smdhost: %s\n%s", e.what(), smdhost::usage_text(e.command()).c_str());
    } else {
      std::fprintf(stderr, "smdhost: %s; %s\n", e.what(),
                   smdhost::usage_pointer(e.command()).c_str());
    }
    return 2;
  }
  // The warnings are the runner's own lines, in the form asked for.
  smdhost::set_log_format(line.log_format);
  for (const std::string& warning : line.warnings) {
    smdhost::log_line(smdhost::LogLevel::Warning, std::nullopt, warning);
  }
  if (line.help) {
    std::fputs(smdhost::help_text(line.command).c_str(), stdout);
    return 0;
  }
  if (line.version) {
    std::printf("smdhost %s\n", TAVREL_VERSION_TEXT);
    return 0;
  }
  switch (line.command) {
    case smdhost::Command::History:
      return history_command(line);
    case smdhost::Command::Fields:
      return smdhost::fields_command(line);
    case smdhost::Command::Check:
      return smdhost::check_command(line);
    case smdhost::Command::Reload:
      return smdhost::reload_command(line);
    case smdhost::Command::Run:
      break;
  }
  return smdhost::run_command(line);
}
