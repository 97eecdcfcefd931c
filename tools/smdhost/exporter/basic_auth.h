// HTTP basic authentication against bcrypt hashes (basic_auth_users of the
// web configuration), checked with libcrypt's crypt_r. A bcrypt check takes
// tens of milliseconds by design: a header that passed once is remembered
// (by its SHA-256, at most 64 of them), so a scraper pays it once.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace smdhost::metrics {

class BasicAuth {
 public:
  // users: name and bcrypt hash ($2y$, $2b$ or $2a$); none: every request passes.
  explicit BasicAuth(std::vector<std::pair<std::string, std::string>> users)
      : users_(std::move(users)) {}

  [[nodiscard]] bool enabled() const { return !users_.empty(); }

  // True when header (an Authorization value; none: no header) is "Basic"
  // with a user's name and password. Slow unless known(header).
  [[nodiscard]] bool allows(const std::optional<std::string>& header) const;

  // True when header passed before: allows() answers it at once.
  [[nodiscard]] bool known(const std::optional<std::string>& header) const;

 private:
  std::vector<std::pair<std::string, std::string>> users_;
  mutable std::mutex mutex_;
  mutable std::set<std::string> passed_;  // digests of headers that passed
};

}  // namespace smdhost::metrics
