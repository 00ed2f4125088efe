#pragma once
#include <string>
#include <vector>

namespace app {

// The whole engine: parses the command line and runs one connection. Returns the exit status.
int runEngine(const std::string& program, const std::vector<std::string>& args);

}  // namespace app
