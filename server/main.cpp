// main.cpp: the render server program, QVX.exe.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "server/render_server.h"
#include "server/server_options.h"
#include "server/stop_signal.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const ParsedCommandLine parsed = parse_command_line(
      args, [](const char* name) -> const char* { return std::getenv(name); });
  switch (parsed.action) {
    case CommandLineAction::kHelp:
      std::fputs(usage_text().c_str(), stdout);
      return 0;
    case CommandLineAction::kVersion:
      std::fputs(version_text().c_str(), stdout);
      return 0;
    case CommandLineAction::kError:
      std::fprintf(stderr, "QVX.exe: %s (see QVX.exe --help)\n",
                   parsed.error.c_str());
      return 2;
    case CommandLineAction::kServe:
      break;
  }
  if (!stop_signal::install()) {
    std::fputs("QVX: cannot install the stop handlers; end the server by "
               "killing it\n",
               stderr);
  }
  const int status = serve(parsed.options);
  stop_signal::cleanup_done();
  return status;
}
