// A private temporary folder for one test, removed with everything in it.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace tavrel_test {

// Owns one freshly made folder under /tmp from construction to destruction. Copying is deleted,
// because two owners would both remove the same tree.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "tavrel-test") {
    std::string pattern = "/tmp/" + prefix + "-XXXXXX";
    // mkdtemp writes the chosen name over the six X's in pattern itself.
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    // Takes the error instead of an exception, which must not leave a destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace tavrel_test
