// server_log.h: the server's log on standard error, one line per event,
// each starting with "QVX: ".
//
// Threads: any; each call is one write, so that lines of several threads
// or processes sharing the stream do not interleave mid-line, nor within a
// block such as the preview.

#ifndef QVX_SERVER_SERVER_LOG_H_
#define QVX_SERVER_SERVER_LOG_H_

#include <string>
#include <vector>

void server_log_lines(const std::vector<std::string>& lines);
void server_log(const std::string& line);

#endif  // QVX_SERVER_SERVER_LOG_H_
