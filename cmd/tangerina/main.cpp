#include <csignal>

#include "cliente.hpp"

int main(int argc, char** argv) {
  // A closed standard output must turn into a failed write that the command reports, not a
  // silent death.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  return tangerina::principal(args);
}
