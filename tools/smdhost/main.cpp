// smdhost: the stand-in host runner.
//
//   smdhost [run] CONFIG [--json] [--history FILE] [--restore] [--ticks N]
//                        [--fields NAME,NAME...] [--metrics ADDRESS:PORT]
//   smdhost history --db FILE --data-id N [--csv]
//
// Exit status: 0 done (also after SIGINT/SIGTERM), 1 a failure while
// running, 2 a bad command line, configuration or plug-in (nothing written).
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "config.h"
#include "history.h"
#include "metrics.h"
#include "record_view.h"
#include "runner.h"

namespace {

const char kUsage[] =
    "usage: smdhost [run] CONFIG [--json] [--history FILE] [--restore] [--ticks N]\n"
    "                            [--fields NAME,NAME...] [--metrics ADDRESS:PORT]\n"
    "       smdhost history --db FILE --data-id N [--csv]\n";

int usage_error(const std::string& problem) {
  std::fprintf(stderr, "smdhost: %s\n%s", problem.c_str(), kUsage);
  return 2;
}

bool parse_unsigned(const std::string& text, unsigned long long max, unsigned long long& value) {
  if (text.empty() || text[0] < '0' || text[0] > '9') return false;
  char* end = nullptr;
  errno = 0;
  value = std::strtoull(text.c_str(), &end, 10);
  return errno == 0 && *end == '\0' && value <= max;
}

int history_command(const std::vector<std::string>& args) {
  std::string db;
  std::string id_text;
  bool csv = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--csv") {
      csv = true;
    } else if ((a == "--db" || a == "--data-id") && i + 1 < args.size()) {
      (a == "--db" ? db : id_text) = args[++i];
    } else {
      return usage_error("history: unexpected argument " + a);
    }
  }
  if (db.empty()) return usage_error("history: --db FILE is required");
  unsigned long long id = 0;
  if (!parse_unsigned(id_text, 0xFFFFFFFFull, id)) {
    return usage_error("history: --data-id needs an unsigned 32-bit number");
  }
  try {
    smdhost::History history = smdhost::History::open_read_only(db);
    if (csv) std::printf("%s\n", smdhost::csv_header().c_str());
    std::size_t rows = 0;
    history.for_each(static_cast<std::uint32_t>(id), [&](const smdhost::HistoryRow& row) {
      ++rows;
      if (row.record.size() != smdhost::kRecordSize) {
        std::fprintf(stderr, "smdhost: %s: row %lld holds %zu bytes, not a record\n", db.c_str(),
                     static_cast<long long>(row.id), row.record.size());
        return;
      }
      const auto view = smdhost::decode_record(row.record.data(), row.record.size());
      if (csv) {
        std::printf("%s\n", smdhost::csv_row(row.id, row.saved_at, view).c_str());
        return;
      }
      std::string line = "id " + std::to_string(row.id) + "  saved_at " + row.saved_at +
                         "  data_id " + std::to_string(view.data_id) + "  update_time " +
                         (view.update_time.empty() ? "-" : view.update_time);
      for (const auto& f : view.fields) {
        line += "  ";
        line += f.row->name;
        line += '=';
        line += f.row->kind == FieldKind::Float ? smdhost::float_text(f.number)
                                                : smdhost::json_string(f.text);
      }
      std::printf("%s\n", line.c_str());
    });
    if (rows == 0) std::fprintf(stderr, "smdhost: %s: no records of data id %llu\n", db.c_str(), id);
  } catch (const smdhost::HistoryError& e) {
    std::fprintf(stderr, "smdhost: %s\n", e.what());
    return 2;
  }
  return 0;
}

int run_command(const std::vector<std::string>& args) {
  std::string config_path;
  smdhost::RunOptions options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--json") {
      options.json = true;
    } else if (a == "--restore") {
      options.restore = true;
    } else if (a == "--history" && i + 1 < args.size()) {
      options.history = args[++i];
      if (options.history.empty()) return usage_error("--history needs a file name");
    } else if (a == "--ticks" && i + 1 < args.size()) {
      unsigned long long n = 0;
      if (!parse_unsigned(args[++i], ~0ull, n) || n == 0) {
        return usage_error("--ticks needs a whole number of at least 1");
      }
      options.ticks = n;
    } else if (a == "--fields" && i + 1 < args.size()) {
      const std::string list = args[++i];
      std::size_t start = 0;
      while (start <= list.size()) {
        const std::size_t comma = std::min(list.find(',', start), list.size());
        const std::string name = list.substr(start, comma - start);
        bool known = false;
        for (const OidMapRow& row : kOidMap) known = known || name == row.name;
        if (!known) return usage_error("--fields: no field named \"" + name + "\"");
        options.fields.push_back(name);
        start = comma + 1;
      }
    } else if (a == "--metrics" && i + 1 < args.size()) {
      // The Prometheus exporter's listening address; nothing listens without it.
      options.metrics = args[++i];
      if (!smdhost::metrics::parse_listen_address(options.metrics)) {
        return usage_error("--metrics needs IPV4:PORT or [IPV6]:PORT, not \"" + options.metrics +
                           "\"");
      }
    } else if (!a.empty() && a[0] == '-') {
      return usage_error("unknown option " + a);
    } else if (config_path.empty()) {
      config_path = a;
    } else {
      return usage_error("unexpected argument " + a);
    }
  }
  if (config_path.empty()) return usage_error("no configuration file given");
  if (options.restore && options.history.empty()) {
    return usage_error("--restore reads the history: give --history FILE");
  }

  smdhost::Config config;
  smdhost::LoadedPlugin plugin;
  try {
    config = smdhost::load_config(config_path);
    plugin = smdhost::load_plugin(config);
  } catch (const smdhost::ConfigError& e) {
    std::fprintf(stderr, "smdhost: %s\n", e.what());
    return 2;
  }

  // Records and events own standard output; the plug-in's own diagnostic
  // lines (written to the process's stdout) go to standard error instead.
  std::fflush(stdout);
  const int out_fd = dup(STDOUT_FILENO);
  std::FILE* out = out_fd >= 0 ? fdopen(out_fd, "w") : nullptr;
  if (out == nullptr || dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    std::fprintf(stderr, "smdhost: cannot set up the output: %s\n", std::strerror(errno));
    return 1;
  }
  const int status = smdhost::run(config, plugin, options, out);
  std::fclose(out);
  // The plug-in stays loaded: its libraries may have exit handlers.
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  // Stop signals are taken only where the runner waits for them, so every
  // thread (the devices' samplers included) inherits them blocked.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);

  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && (args[0] == "--help" || args[0] == "-h")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (!args.empty() && args[0] == "history") {
    return history_command({args.begin() + 1, args.end()});
  }
  if (!args.empty() && args[0] == "run") args.erase(args.begin());
  return run_command(args);
}
