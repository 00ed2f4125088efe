/*
 * Builds messages of the form "outer: inner", from another error, kept as the cause, or from an
 * errno value, which pathError also stores for sysErrno().
 */
#include "base/error.h"

#include <cctype>
#include <cerrno>
#include <cstring>

Error wrap(std::string_view outer, const Error& inner) {
  std::string msg(outer);
  msg += ": ";
  msg += inner.message();
  return Error(std::move(msg), inner);
}

std::string errnoText(int err) {
  std::string text = std::strerror(err);
  // The cast matters: tolower on a negative char other than EOF is undefined.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Error pathError(std::string_view op, std::string_view path, int err) {
  std::string msg(op);
  msg += ' ';
  msg += path;
  msg += ": ";
  msg += errnoText(err);
  Error e(std::move(msg));
  e.errno_ = err;
  return e;
}
