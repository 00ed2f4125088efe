#pragma once
// The saved panel session: the token of the last successful sign-in, so that the next run can
// reuse it instead of asking for the password. The password itself is never stored.
#include <optional>
#include <string>

#include "base/error.h"
#include "base/rfc3339.h"

namespace session {

struct Data {
  std::string Token;
  std::string Login;
  std::string APIBase;  // left out of the file when empty
  rfc3339::Time SavedAt;
};

// Saves token and login (trimmed) with the API base in use. A blank token or login clears the
// session instead.
Status Save(const std::string& dataDir, const std::string& token, const std::string& login,
            const std::string& apiBase);

// The saved session; nullopt when there is none or the file is damaged, blank, or lacks a token
// or login. Only a file that exists but cannot be read is an error.
Result<std::optional<Data>> Load(const std::string& dataDir);

// Removes the saved session; a missing file is fine.
Status Clear(const std::string& dataDir);

}  // namespace session
