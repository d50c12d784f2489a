// atomic_file.h: writing a file that a reader may open at any moment.
//
// The bytes go to "<path>.tmp" first, which is then renamed over <path>, so
// a reader finds the previous file or the new one, never a part of either.
// Nothing is renamed unless every byte reached the system: a write that
// fails, and the C library's buffer that cannot be flushed at the end (a
// full device shows so, with the last bytes still buffered), each fail the
// file. The temporary file is removed when any step fails. Every failure is
// reported as one line naming the file, the step and the system's reason
// ("cannot create 'x.png.tmp': No such file or directory", "cannot write
// 'x.png.tmp': No space left on device; 'x.png' is left as it was").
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
  void fail_writing(int error);

  std::string path_;
  std::string temporary_;
  std::FILE* file_ = nullptr;
  bool committed_ = false;
  std::string error_;
};

// The C library's calls through which every AtomicFile writes and closes
// its temporary file. Only a test changes them, to make the file's I/O fail
// as a full device does where the real one cannot be had (and puts them
// back); the defaults are std::fwrite, std::fflush and std::fclose.
struct AtomicFileCalls {
  std::size_t (*write)(const void* data, std::size_t size, std::size_t count,
                       std::FILE* file);
  int (*flush)(std::FILE* file);
  int (*close)(std::FILE* file);
};
AtomicFileCalls& atomic_file_calls();

// Whether write_file_atomically() could write `path` now: its temporary
// can be made (and is removed again) and `path` is not a folder. Returns an
// empty string, or what stands in the way, one line with the reason.
std::string check_writable(const std::string& path);

#endif  // QVX_SERVER_PICTURES_ATOMIC_FILE_H_
