// Puts the test process into a host's locale for a scope, as a host does at
// start (setlocale for C, std::locale::global for C++), and restores both.
#pragma once

#include <clocale>
#include <locale>
#include <optional>
#include <stdexcept>
#include <string>

namespace tavrel_test {

// A decimal-comma locale that scripts/deps.sh provides.
inline constexpr const char* kCommaLocale = "de_DE.UTF-8";

class ScopedLocale {
 public:
  // Throws std::runtime_error when the locale is not installed.
  explicit ScopedLocale(const char* name) : cLocale_(std::setlocale(LC_ALL, nullptr)) {
    if (std::setlocale(LC_ALL, name) == nullptr) {
      throw std::runtime_error(std::string("locale not installed: ") + name);
    }
    cxxLocale_ = std::locale::global(std::locale(name));
  }
  ~ScopedLocale() {
    std::locale::global(*cxxLocale_);
    std::setlocale(LC_ALL, cLocale_.c_str());
  }
  ScopedLocale(const ScopedLocale&) = delete;
  ScopedLocale& operator=(const ScopedLocale&) = delete;

  // Whether name can be set at all (the test skips otherwise).
  static bool installed(const char* name) {
    const std::string saved = std::setlocale(LC_ALL, nullptr);
    const bool ok = std::setlocale(LC_ALL, name) != nullptr;
    std::setlocale(LC_ALL, saved.c_str());
    return ok;
  }

 private:
  std::string cLocale_;
  std::optional<std::locale> cxxLocale_;
};

}  // namespace tavrel_test
