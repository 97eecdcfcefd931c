// Opening a file that the settings name, to read its contents. The
// dictionary files and the passphrase files are both opened here.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace local_file {

enum class Outcome {
  Opened,      // a regular file, open for reading
  Unopenable,  // open failed; error() says why
  Unknown,     // fstat failed on the open descriptor; error() says why
  NotRegular,  // a FIFO, a device, a folder, a socket: nothing is read from it
};

// A file opened for reading, following a symbolic link, without blocking and
// examined through its own descriptor: a FIFO in the file's place is neither
// waited on when opened nor read, and no other file can be swapped in between
// the look and the read. Only a regular file stays open; the descriptor is
// closed when the object goes.
class Regular {
 public:
  explicit Regular(const char* path) {
    // The 64-bit calls whatever the including file's off_t: on a 32-bit build
    // a file past 2 GiB is then examined, not taken for unopenable.
    fd_ = ::open64(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) {
      error_ = errno;
      outcome_ = Outcome::Unopenable;
      return;
    }
    if (::fstat64(fd_, &status_) != 0) {
      error_ = errno;
      outcome_ = Outcome::Unknown;
    } else if (!S_ISREG(status_.st_mode)) {
      outcome_ = Outcome::NotRegular;
    } else {
      outcome_ = Outcome::Opened;
      return;
    }
    ::close(fd_);
    fd_ = -1;
  }
  ~Regular() {
    if (fd_ >= 0) ::close(fd_);
  }
  Regular(const Regular&) = delete;
  Regular& operator=(const Regular&) = delete;

  [[nodiscard]] Outcome outcome() const { return outcome_; }
  // The errno of the failed call (Unopenable, Unknown); 0 otherwise.
  [[nodiscard]] int error() const { return error_; }
  // The open descriptor (Opened only; -1 otherwise).
  [[nodiscard]] int fd() const { return fd_; }
  // What fstat said of the descriptor (Opened and NotRegular).
  [[nodiscard]] const struct stat64& status() const { return status_; }

 private:
  int fd_ = -1;
  int error_ = 0;
  Outcome outcome_ = Outcome::Unopenable;
  struct stat64 status_ {};
};

}  // namespace local_file
