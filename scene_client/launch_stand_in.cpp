// launch_stand_in.cpp: a program named QVX.exe that stands in for the render
// server in the connection tests. It records the start and ends at once.
//
// Each start appends one line, its arguments separated by spaces, to the
// file named by QVX_STAND_IN_LOG; without that variable it does nothing.
// It then writes one line to its standard output and one to its standard
// error: the connection that started it gives it streams of its own
// (a log file), never the client's.

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  const char* log_path = std::getenv("QVX_STAND_IN_LOG");
  if (log_path == nullptr) return 1;
  std::FILE* log = std::fopen(log_path, "a");
  if (log == nullptr) return 2;
  for (int i = 1; i < argc; ++i) {
    std::fprintf(log, "%s%s", i > 1 ? " " : "", argv[i]);
  }
  std::fputc('\n', log);
  std::fclose(log);
  std::printf("stand-in output\n");
  std::fflush(stdout);
  std::fprintf(stderr, "stand-in error\n");
  return 0;
}
