// server_log.cpp: one fwrite per call.

#include "server/server_log.h"

#include <cstdio>

void server_log_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) out += "QVX: " + line + "\n";
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

void server_log(const std::string& line) { server_log_lines({line}); }
