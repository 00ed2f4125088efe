/*
 * Builds a launchd job document as one string, in a fixed order, with the label and each argument
 * passed through escaped() on the way in.
 */
#include "base/plist.h"

namespace plist {

// Each input character is looked at once, so the "&" of an entity just written is not escaped
// again: "a&b" becomes "a&amp;b".
std::string escaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string job(std::string_view label, const std::vector<std::string>& argv, std::string_view moreKeys) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n"
      "\t<key>Label</key>\n"
      "\t<string>" +
      escaped(label) +
      "</string>\n"
      "\t<key>ProgramArguments</key>\n"
      "\t<array>\n";
  for (const auto& arg : argv) out += "\t\t<string>" + escaped(arg) + "</string>\n";
  out += "\t</array>\n";
  // Added as it is, since escaping would turn its tags into text.
  out += moreKeys;
  out += "</dict>\n</plist>\n";
  return out;
}

}  // namespace plist
