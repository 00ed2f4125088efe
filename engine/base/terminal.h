#pragma once
// Echo control for a secret typed at a terminal. While an EchoOff lives, what the user types on
// that terminal is not shown; the settings it found are put back when it goes, so a password
// prompt never leaves a terminal that stays silent.
#include <termios.h>

#include <optional>

namespace term {

bool isTerminal(int fd);

class EchoOff {
 public:
  // Turns echo off on `fd`; nullopt when `fd` is no terminal or its settings cannot be changed.
  static std::optional<EchoOff> on(int fd);
  EchoOff(EchoOff&& other) noexcept;
  EchoOff& operator=(EchoOff&&) = delete;
  ~EchoOff();

 private:
  EchoOff(int fd, const termios& saved) : fd_(fd), saved_(saved) {}
  int fd_;
  termios saved_;
};

}  // namespace term
