// The exporter's web configuration file (--web.config.file), in the form
// Prometheus exporters read:
//
//   tls_server_config:
//     cert_file: server.crt     # PEM; relative paths from the file's folder
//     key_file: server.key
//   basic_auth_users:
//     alice: $2y$10$...         # bcrypt hashes
//
// Read as the subset of YAML that form needs: block mappings two deep,
// plain, 'single' or "double" quoted scalars and # comments. Anything else
// (another key, a list, a flow mapping, a tab) is refused, not ignored.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "http_server.h"

namespace smdhost::metrics {

struct WebConfig {
  std::optional<TlsFiles> tls;                             // HTTPS when set
  std::vector<std::pair<std::string, std::string>> users;  // name, bcrypt hash
};

// Reads path; throws MetricsError with one line naming the file, the line
// and the problem ("FILE: line 3: unknown key \"tls_config\"").
[[nodiscard]] WebConfig read_web_config(const std::string& path);

// The same from text, with path used for the messages and the folder.
[[nodiscard]] WebConfig parse_web_config(const std::string& text, const std::string& path);

}  // namespace smdhost::metrics
