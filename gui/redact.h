#pragma once
// A log fit to hand to someone else: the user's login, tokens and keys, the key names of the
// account, addresses and the home folder are replaced by placeholders. Each distinct value gets
// its own placeholder, the same everywhere in the text ("<ip-1>" is one address in every line),
// so that the log still shows which route went where and what happened again. Only loopback and
// unspecified addresses stay: they say nothing about the user or the network.
//
// The log itself names most of what it reveals (the engine writes "authenticated as NAME", "key
// name=…"), so a value learnt from one line is replaced in every line, also where the panel never
// knew it (a login taken from the saved session, the key the engine chose).
#include <string>
#include <string_view>
#include <vector>

namespace redact {

// What the panel knows of the user beyond what the log says.
struct Known {
  std::vector<std::string> logins;
  std::vector<std::string> keyNames;  // the key field and the account's keys
  std::string home;                   // the user's home folder: shown as "~"
};

std::string Redact(std::string_view log, const Known& known);

}  // namespace redact
