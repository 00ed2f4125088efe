#pragma once
// The saved password lives only in the system credential store (Keychain on macOS, the Secret
// Service on Linux), never in the preferences file. Each call waits for the store's answer;
// user input is held back meanwhile so no handler runs twice.
#include <QString>
#include <optional>

#include "base/error.h"

namespace keychain {

// nullopt when the store has no password for `service`; an error when the store cannot be asked.
Result<std::optional<QString>> readPassword(const QString& service);
Status writePassword(const QString& service, const QString& password);
// A missing entry counts as deleted.
Status deletePassword(const QString& service);

}  // namespace keychain
