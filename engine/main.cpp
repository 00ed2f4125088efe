/*
 * Runs the engine on the arguments after argv[0]; its result becomes the exit status.
 */
#include <string>
#include <vector>

#include "app/engine.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return app::runEngine(argv[0], args);
}
