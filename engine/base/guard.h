#pragma once
// The one guard a thread entry of ours puts around its work. An exception that leaves a thread's
// function calls std::terminate and ends the whole process, with nothing undone; what the
// standard library may still throw (out of memory, a std::system_error from a thread or a mutex,
// a parser's error) is instead handed back as text, for the thread to end its work in its own
// words: log it, report the failure, stop what it started.
#include <exception>
#include <optional>
#include <string>

namespace guard {

// Runs `work`. Returns nothing when it returned, or what it threw, as text. Never throws itself:
// even the copy of the message may fail for want of memory, and then a short fixed text stands in.
template <class Fn>
std::optional<std::string> thrownBy(Fn&& work) noexcept {
  // Short enough to need no memory of its own.
  constexpr const char* kNoMemory = "out of memory";
  std::optional<std::string> what;
  try {
    work();
    return std::nullopt;
  } catch (const std::exception& e) {
    try {
      what.emplace(e.what());
    } catch (...) {
      what.emplace(kNoMemory);
    }
  } catch (...) {
    try {
      what.emplace("unexpected failure");
    } catch (...) {
      what.emplace(kNoMemory);
    }
  }
  return what;
}

}  // namespace guard
