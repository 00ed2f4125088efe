#include "base/terminal.h"

#include <unistd.h>

#include <utility>

namespace term {

bool isTerminal(int fd) {
  return ::isatty(fd) == 1;
}

std::optional<EchoOff> EchoOff::on(int fd) {
  termios saved{};
  if (::tcgetattr(fd, &saved) != 0) return std::nullopt;
  termios quiet = saved;
  // ECHONL too: the Enter that ends the line would otherwise still be echoed.
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
  if (::tcsetattr(fd, TCSAFLUSH, &quiet) != 0) return std::nullopt;
  return EchoOff(fd, saved);
}

EchoOff::EchoOff(EchoOff&& other) noexcept : fd_(std::exchange(other.fd_, -1)), saved_(other.saved_) {}

EchoOff::~EchoOff() {
  if (fd_ >= 0) (void)::tcsetattr(fd_, TCSANOW, &saved_);
}

}  // namespace term
