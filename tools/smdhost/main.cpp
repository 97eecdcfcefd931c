// smdhost: the stand-in host runner.
//
//   smdhost [run] CONFIG [options]     run a plug-in's devices, --metrics ADDRESS:PORT
//                                      to serve them to Prometheus (see --help)
//   smdhost history --db FILE --data-id N [options]
//   smdhost fields [--json]
//   smdhost check CONFIG
//
// Exit status: 0 done (also after SIGINT/SIGTERM), 1 a finite run ended with
// a device down or a failure while running, 2 a bad command line,
// configuration, plug-in or history file (nothing written); 130/143 a second
// stop signal.
#include <sys/resource.h>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "check.h"
#include "config.h"
#include "field_filter.h"
#include "history.h"
#include "json_line.h"
#include "metrics.h"
#include "options.h"
#include "plugin_output.h"
#include "record_view.h"
#include "runner.h"
#include "runner_log.h"
#include "smdhost_version.h"
#include "stop_signals.h"

namespace {

using smdhost::CommandLine;

// Sets the soft RLIMIT_NOFILE to the hard one; the limits before and after
// when it changed, nothing when it was already there or could not be set.
std::optional<std::pair<rlim_t, rlim_t>> raise_open_file_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return {};
  const rlim_t before = limit.rlim_cur;
  limit.rlim_cur = limit.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return {};
  return std::make_pair(before, limit.rlim_cur);
}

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
        std::printf("%s\n",
                    smdhost::record_json(view, row.record.data(),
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

int fields_command(const CommandLine& line) {
  if (!line.json)
    std::printf("%-18s %-40s %-5s %6s %5s\n", "name", "oid", "kind", "offset", "width");
  for (const record_schema::Field& row : record_schema::kFields) {
    const bool is_float = row.kind == record_schema::FieldKind::Float;
    const auto width = static_cast<unsigned>(row.width());
    const std::string oid = row.oid;
    if (line.json) {
      smdhost::JsonLine out;
      out.add("name", row.name)
          .add("oid", oid)
          .add("kind", is_float ? "float" : "text")
          .add("offset", row.offset)
          .add("width", width);
      std::printf("%s\n", out.text().c_str());
    } else {
      std::printf("%-18s %-40s %-5s %6u %5u\n", row.name, oid.c_str(), is_float ? "float" : "text",
                  static_cast<unsigned>(row.offset), width);
    }
  }
  return 0;
}

// Prints the findings to to; returns the check's exit status.
int print_findings(const std::string& config, std::FILE* to) {
  const std::vector<smdhost::Finding> findings = smdhost::check_config(config);
  for (const smdhost::Finding& f : findings) {
    std::fprintf(to, "%s\n", smdhost::format_finding(f).c_str());
  }
  std::fflush(to);
  return smdhost::check_exit_status(findings);
}

int run_command(const CommandLine& line) {
  smdhost::set_log_format(line.log_format);
  if (!line.metrics.empty() && !smdhost::metrics::parse_listen_address(line.metrics)) {
    smdhost::log_error("--metrics needs IPV4:PORT or [IPV6]:PORT, not \"" + line.metrics + "\"");
    // The usage is for a reader, not for a log.
    if (line.log_format == smdhost::LogFormat::Plain) {
      std::fputs(smdhost::usage_text(smdhost::Command::Run).c_str(), stderr);
    }
    return 2;
  }
  // With --check, the check names what makes a file unusable; the run would
  // only repeat it.
  if (line.check != smdhost::StartCheck::Off &&
      smdhost::log_start_check(line.config, line.check == smdhost::StartCheck::All)) {
    return 2;
  }

  smdhost::Config config;
  smdhost::LoadedPlugin plugin;
  try {
    config = smdhost::load_config(line.config);
    plugin = smdhost::load_plugin(config);
  } catch (const smdhost::ConfigError& e) {
    smdhost::log_error(e.what());
    return 2;
  }

  smdhost::RunOptions options;
  options.json = line.json;
  options.history = line.history;
  options.restore = line.restore;
  options.ticks = line.ticks;
  options.fields = line.fields;
  options.alarms = line.alarms;
  options.metrics = line.metrics;
  options.web_lifecycle = line.web_lifecycle;
  options.retention = {line.history_keep, line.history_rows};

  // Each device holds descriptors (sockets, a sampler's wake); a host of
  // many takes what the hard limit allows, as servers do.
  if (const auto raised = raise_open_file_limit(); raised && line.verbose) {
    smdhost::log_info("open-file limit raised from " + std::to_string(raised->first) + " to " +
                      std::to_string(raised->second));
  }

  // Records and events own standard output; the plug-in's own diagnostic
  // lines (written to the process's stdout) go to standard error instead.
  smdhost::PluginOutput plugin_output;
  std::FILE* out = plugin_output.start(line.quiet);
  if (out == nullptr) {
    smdhost::log_error(std::string("cannot set up the output: ") + std::strerror(errno));
    return 1;
  }
  // Why a round failed is read from the plug-in's lines on standard error;
  // without the reader the comm events say "other".
  smdhost::PluginErrors plugin_errors;
  (void)plugin_errors.start();
  const int status = smdhost::run(config, plugin, options, out);
  plugin_errors.finish();
  plugin_output.finish();
  std::fclose(out);
  // The plug-in stays loaded: its libraries may have exit handlers.
  return status;
}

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
    std::fprintf(stderr, "smdhost: %s\n%s", e.what(), smdhost::usage_text(e.command()).c_str());
    return 2;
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
      return fields_command(line);
    case smdhost::Command::Check:
      return print_findings(line.config, stdout);
    case smdhost::Command::Run:
      break;
  }
  return run_command(line);
}
