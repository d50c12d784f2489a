// atomic_file.h: writing a file that a reader may open at any moment.
//
// The bytes go to "<path>.tmp" first, which is then renamed over <path>, so
// a reader finds the previous file or the new one, never a part of either.
// The temporary file is removed when any step fails. Every failure is
// reported as one line naming the file, the step and the system's reason
// ("cannot create 'x.png.tmp': No such file or directory").
//
// Threads: plain functions; two writers of the same path at once would
// share the temporary name, and the server has one serving thread.

#ifndef QVX_SERVER_PICTURES_ATOMIC_FILE_H_
#define QVX_SERVER_PICTURES_ATOMIC_FILE_H_

#include <cstddef>
#include <cstdio>
#include <string>

// Returns an empty string on success, otherwise what failed, one line.
std::string write_file_atomically(const std::string& path, const void* data,
                                  std::size_t size);

// The same, for bytes that come piece by piece: the temporary is created at
// once, each write() appends to it, commit() closes it and renames it over
// the path. A file never committed (or whose commit failed) leaves no
// temporary behind.
class AtomicFile {
 public:
  explicit AtomicFile(std::string path);
  ~AtomicFile();
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  // What failed so far, one line; empty while all is well.
  const std::string& error() const { return error_; }
  // Appends; false once anything failed.
  bool write(const void* data, std::size_t size);
  // Returns an empty string on success, otherwise what failed, one line.
  std::string commit();

 private:
  void discard();

  std::string path_;
  std::string temporary_;
  std::FILE* file_ = nullptr;
  bool committed_ = false;
  std::string error_;
};

// Whether write_file_atomically() could write `path` now: its temporary
// can be made (and is removed again) and `path` is not a folder. Returns an
// empty string, or what stands in the way, one line with the reason.
std::string check_writable(const std::string& path);

#endif  // QVX_SERVER_PICTURES_ATOMIC_FILE_H_
