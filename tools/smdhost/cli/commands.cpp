#include "commands.h"

#include <malloc.h>
#include <sys/resource.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "check.h"
#include "config.h"
#include "control_socket.h"
#include "json_line.h"
#include "metrics.h"
#include "plugin_output.h"
#include "record_schema.h"
#include "runner.h"
#include "runner_log.h"
#include "tick_workers.h"

namespace smdhost {
namespace {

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

// glibc's malloc gives a thread that finds every arena busy one of its own,
// up to eight per core (two on a 32-bit target), and each keeps what it
// once held; a sampler thread per device makes most of them. The runner owns
// its process and caps them at a number measured with bench/scale.py
// (README, "The stand-in host runner"), never above glibc's own cap, unless
// the environment sets one: glibc has then applied it.
constexpr int kMallocArenas = 64;

// The cap set, or 0 when the environment's stands.
int cap_malloc_arenas() {
  if (std::getenv("MALLOC_ARENA_MAX") != nullptr) return 0;
  if (const char* tunables = std::getenv("GLIBC_TUNABLES");
      tunables != nullptr && std::strstr(tunables, "glibc.malloc.arena_max=") != nullptr) {
    return 0;
  }
  const int per_core = sizeof(long) == 4 ? 2 : 8;
  const int cap = std::min(kMallocArenas, per_core * std::max(get_nprocs(), 1));
  return mallopt(M_ARENA_MAX, cap) == 1 ? cap : 0;
}

}  // namespace

int fields_command(const CommandLine& line) {
  if (!line.json) {
    std::printf("%-18s %-40s %-5s %6s %5s\n", "name", "oid", "kind", "offset", "width");
  }
  for (const record_schema::Field& row : record_schema::kFields) {
    const bool is_float = row.kind == record_schema::FieldKind::Float;
    const auto width = static_cast<unsigned>(row.width());
    const std::string oid = row.oid;
    if (line.json) {
      JsonLine out;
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

int check_command(const CommandLine& line) {
  // The service runs in a folder of its own (the unit's WorkingDirectory):
  // mode-1 dictionaries are found as ./ini from there, not from here.
  std::error_code error;
  const std::filesystem::path config = std::filesystem::absolute(line.config, error);
  const std::filesystem::path folder =
      line.chdir.empty() ? config.parent_path() : std::filesystem::path(line.chdir);
  // Sources named from here, as the caller typed them.
  CredentialSources credentials = line.credentials;
  for (auto& [name, file] : credentials) {
    if (!error) file = std::filesystem::absolute(file, error).string();
  }
  if (error || chdir(folder.c_str()) != 0) {
    std::printf("smdhost: check: cannot run in %s: %s\n", folder.c_str(),
                std::strerror(error ? error.value() : errno));
    return 2;
  }
  std::printf(
      "smdhost: check: working folder %s (./ini is read from here; --chdir DIR for the "
      "service's own)\n",
      std::filesystem::current_path(error).c_str());
  std::vector<Finding> findings = check_config(config.string(), credentials);
  // A file the check passes must also start: its plug-in loads as run loads it.
  if (check_exit_status(findings) != 2) {
    try {
      const Config loaded = load_config(config.string(), Credentials::AsWritten);
      const LoadedPlugin plugin = load_plugin(loaded);
      const auto providers = plugin_providers(loaded, plugin);
      findings.push_back({Finding::Severity::Note, "", "",
                          "plugin " + loaded.plugin + " loads and gives " +
                              std::to_string(providers.size()) +
                              (providers.size() == 1 ? " provider" : " providers"),
                          std::nullopt});
    } catch (const ConfigError& e) {
      findings.push_back({Finding::Severity::Unusable, "", "", e.what(), std::nullopt});
    }
  }
  for (const Finding& f : findings) {
    std::printf("%s\n", format_finding(f).c_str());
  }
  std::fflush(stdout);
  return check_exit_status(findings);
}

int reload_command(const CommandLine& line) {
  const ReloadAnswer answer = ask_reload(line.socket, line.reload_timeout);
  switch (answer.kind) {
    case ReloadAnswer::Kind::Reloaded:
      std::printf("smdhost: %s\n", answer.line.c_str());
      return 0;
    case ReloadAnswer::Kind::Refused:
      std::fprintf(stderr, "smdhost: %s\n", answer.line.c_str());
      return 1;
    case ReloadAnswer::Kind::NoAnswer:
      break;
  }
  std::fprintf(stderr, "smdhost: reload: %s\n", answer.line.c_str());
  return 2;
}

int run_command(const CommandLine& line) {
  set_log_format(line.log_format);
  if (!line.metrics.empty() && !metrics::parse_listen_address(line.metrics)) {
    // The pointer is for a reader, not for a log.
    log_error("--metrics needs IPV4:PORT or [IPV6]:PORT, not \"" + line.metrics + "\"" +
              (line.log_format == LogFormat::Plain ? "; " + usage_pointer(Command::Run) : ""));
    return 2;
  }
  if (!line.web_config.empty() && line.metrics.empty()) {
    log_error("--web.config.file needs --metrics: it sets up the exporter's server");
    return 2;
  }
  // With --check, the check names what makes a file unusable; the run would
  // only repeat it.
  if (line.check != StartCheck::Off &&
      log_start_check(line.config, line.check == StartCheck::All)) {
    return 2;
  }

  Config config;
  LoadedPlugin plugin;
  try {
    config = load_config(line.config);
    plugin = load_plugin(config);
  } catch (const ConfigError& e) {
    log_error(e.what());
    return 2;
  }

  RunOptions options;
  options.json = line.json;
  options.history = line.history;
  options.restore = line.restore;
  options.ticks = line.ticks;
  options.fields = line.fields;
  options.alarms = line.alarms;
  options.metrics = line.metrics;
  options.web_lifecycle = line.web_lifecycle;
  options.web_config = line.web_config;
  options.retention = {line.history_keep, line.history_rows};
  options.control_socket = line.control_socket;
  options.records = line.records;
  options.progress = line.progress;
  options.tick_workers = line.tick_workers.value_or(default_tick_workers());

  // Each device holds descriptors (sockets, a sampler's wake); a host of
  // many takes what the hard limit allows, as servers do.
  if (const auto raised = raise_open_file_limit(); raised && line.verbose) {
    log_info("open-file limit raised from " + std::to_string(raised->first) + " to " +
             std::to_string(raised->second));
  }

  if (const int arenas = cap_malloc_arenas(); arenas != 0 && line.verbose) {
    log_info("malloc arenas capped at " + std::to_string(arenas) +
             " (MALLOC_ARENA_MAX sets another cap)");
  }

  // Why a round failed is read from the plug-in's lines on standard error;
  // without the reader the comm events say "other".
  PluginErrors plugin_errors;
  (void)plugin_errors.start();
  // Records and events own standard output; the plug-in's own diagnostic
  // lines (written to the process's stdout) go to standard error instead,
  // through the reader, which shapes them for --log-format.
  PluginOutput plugin_output;
  std::FILE* out = plugin_output.start(line.quiet);
  if (out == nullptr) {
    plugin_errors.finish();
    log_error(std::string("cannot set up the output: ") + std::strerror(errno));
    return 1;
  }
  const int status = run(config, plugin, options, out);
  plugin_output.finish();
  plugin_errors.finish();
  std::fclose(out);
  // The plug-in stays loaded: its libraries may have exit handlers.
  return status;
}

}  // namespace smdhost
