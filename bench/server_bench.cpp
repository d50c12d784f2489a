// server_bench.cpp: the render server at the size of real data. Starts a
// QVX.exe of its own on a queue of its own, sends it a scene through the
// queue as a client does, asks for renders, and reports what that cost:
// the server's peak memory, how long the picture took after the client's
// last message, and how full the queue was while the scene went in.
//
//   qvx_server_bench --server PATH [--objects N] [--points N] [--orbits N]
//                    [--size WxH] [--cpus LIST] [--windowed] [--capacity N]
//                    [--block-size N] [--keep-picture FILE] [--show-log]
//                    [--stream] [--dump-scene FILE] [--show-memory]
//
// The scene: N polylines of P points in all (lengths drawn around P / N,
// each a random walk, so that they look like coastlines on a 360 x 180
// map); one render; then --orbits renders more, each after a setCamera that
// turns the eye 10 degrees about the target: one at a time, each sent once
// the picture before is written, or with --stream all at once, as an
// animation does, to a server with a numbered --image (every render drawn,
// the client held back by the queue), for frames per second. --dump-scene
// writes the scene and its cameras for bench/matplotlib_peer.py, which
// draws the same (scripts/bench server). The server runs headless
// (EGL surfaceless) unless --windowed, which needs a display; --cpus runs
// it under `taskset -c LIST`.
//
// What is measured, on the bench's monotonic clock:
//   - sending: from the first message to the return of the last send, with
//     the sends that found the queue without room for their message (the
//     client waited for the server) and the time those sends took;
//   - the queue's fill level (blocks queued over capacity), sampled every
//     2 ms from its header while the scene goes in;
//   - per render, from the return of its send to the server's log line that
//     the picture is written (the end of drawing, read-back and PNG), and
//     to the end of its drawing (that line's time less the PNG's and the
//     file's, which the line gives); windowed, to the line that the window
//     shows it;
//   - the server's peak resident memory: VmHWM of /proc/PID/status, sampled
//     with VmRSS over the run, and the kernel's ru_maxrss when it exits.
//
// Linux only (posix_spawn, /proc, taskset). Prints a report on standard
// output; exits 0 when every render was drawn, 1 otherwise.

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "scene_wire/scene_records.h"
#include "xqueue/xqueue.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

struct Options {
  std::string server;
  std::size_t objects = 10000;
  std::size_t points = 1000000;
  int orbits = 0;
  int width = 1280;
  int height = 960;
  std::string cpus;
  bool windowed = false;
  std::uint32_t capacity = 1024;
  std::uint32_t block_size = 256;
  std::string keep_picture;
  bool show_log = false;
  bool stream = false;
  bool show_memory = false;
  std::string dump_scene;
};

const char kUsage[] =
    "usage: qvx_server_bench --server PATH [--objects N] [--points N] "
    "[--orbits N] [--size WxH] [--cpus LIST] [--windowed] [--capacity N] "
    "[--block-size N] [--keep-picture FILE] [--show-log] [--stream] "
    "[--dump-scene FILE] [--show-memory]\n";

bool parse(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (arg == "--windowed" || arg == "--show-log" || arg == "--stream" ||
        arg == "--show-memory") {
      (arg == "--windowed"      ? o->windowed
       : arg == "--stream"      ? o->stream
       : arg == "--show-memory" ? o->show_memory
                                : o->show_log) = true;
      continue;
    }
    if ((v = value()) == nullptr) return false;
    if (arg == "--server") o->server = v;
    else if (arg == "--objects") o->objects = std::strtoull(v, nullptr, 10);
    else if (arg == "--points") o->points = std::strtoull(v, nullptr, 10);
    else if (arg == "--orbits") o->orbits = std::atoi(v);
    else if (arg == "--cpus") o->cpus = v;
    else if (arg == "--capacity") o->capacity = static_cast<std::uint32_t>(std::atoi(v));
    else if (arg == "--block-size") o->block_size = static_cast<std::uint32_t>(std::atoi(v));
    else if (arg == "--keep-picture") o->keep_picture = v;
    else if (arg == "--dump-scene") o->dump_scene = v;
    else if (arg == "--size") {
      if (std::sscanf(v, "%dx%d", &o->width, &o->height) != 2) return false;
    } else {
      return false;
    }
  }
  return !o->server.empty() && o->objects > 0 && o->points >= o->objects;
}

// ---------------------------------------------------------------------------
// The server process: started with pipes on its standard output and error;
// a thread reads its log and stamps the lines the bench waits for.

class ServerProcess {
 public:
  ~ServerProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();
  }

  bool start(const std::vector<std::string>& argv, std::string* error) {
    int out[2];
    int err[2];
    if (::pipe(out) != 0 || ::pipe(err) != 0) {
      *error = std::string("pipe: ") + std::strerror(errno);
      return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, err[0]);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const int spawned =
        ::posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    if (spawned != 0) {
      *error = "cannot start '" + argv[0] + "': " + std::strerror(spawned);
      ::close(out[0]);
      ::close(err[0]);
      pid_ = -1;
      return false;
    }
    reader_ = std::thread([this, fd = err[0]] { read_log(fd); });
    // The readiness line on standard output.
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    if (line.find("ready") == std::string::npos) {
      *error = "the server did not get ready";
      return false;
    }
    return true;
  }

  pid_t pid() const { return pid_; }

  // Waits for a log line containing `text`, at most `timeout`; returns when
  // it was read (and the line in `found`).
  std::optional<Clock::time_point> wait_for(const std::string& text,
                                            std::chrono::seconds timeout,
                                            std::string* found = nullptr) {
    std::unique_lock<std::mutex> lock(mutex_);
    std::optional<Clock::time_point> at;
    changed_.wait_for(lock, timeout, [&] {
      for (const auto& [when, line] : lines_) {
        if (line.find(text) != std::string::npos) {
          at = when;
          if (found != nullptr) *found = line;
          return true;
        }
      }
      return ended_;
    });
    return at;
  }

  std::string find_line(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& entry : lines_) {
      if (entry.second.find(text) != std::string::npos) return entry.second;
    }
    return "";
  }

  std::string tail(std::size_t count) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string out;
    const std::size_t from = lines_.size() > count ? lines_.size() - count : 0;
    for (std::size_t i = from; i < lines_.size(); ++i) out += lines_[i].second + "\n";
    return out;
  }

  // Waits for the exit; the exit status and the kernel's peak resident
  // memory in kB.
  bool wait_exit(int* status, long* max_rss_kb) {
    rusage usage{};
    int raw = 0;
    if (::wait4(pid_, &raw, 0, &usage) != pid_) return false;
    pid_ = -1;
    *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    *max_rss_kb = usage.ru_maxrss;
    return true;
  }

 private:
  // Only the lines the bench looks for are kept (the per-message lines of a
  // large scene would cost the bench more memory than the server).
  void read_log(int fd) {
    std::string pending;
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      const Clock::time_point now = Clock::now();
      pending.append(buffer, static_cast<std::size_t>(n));
      std::size_t start = 0;
      std::size_t end;
      std::vector<std::string> kept;
      while ((end = pending.find('\n', start)) != std::string::npos) {
        std::string line = pending.substr(start, end - start);
        start = end + 1;
        if (line.find(") write (") != std::string::npos ||
            line.find(") new (") != std::string::npos) {
          continue;
        }
        kept.push_back(std::move(line));
      }
      pending.erase(0, start);
      if (!kept.empty()) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (std::string& line : kept) lines_.emplace_back(now, std::move(line));
        changed_.notify_all();
      }
    }
    ::close(fd);
    std::lock_guard<std::mutex> lock(mutex_);
    ended_ = true;
    changed_.notify_all();
  }

  pid_t pid_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<Clock::time_point, std::string>> lines_;
  bool ended_ = false;
};

// ---------------------------------------------------------------------------
// Sampling: the server's memory and the queue's fill level.

struct Sample {
  double at;             // seconds since the first message
  std::uint32_t queued;  // blocks on the message list
  long rss_kb;
  long hwm_kb;
};

bool read_memory(pid_t pid, long* rss_kb, long* hwm_kb) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  if (!status) return false;
  std::string line;
  bool any = false;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) {
      *rss_kb = std::atol(line.c_str() + 6);
      any = true;
    } else if (line.rfind("VmHWM:", 0) == 0) {
      *hwm_kb = std::atol(line.c_str() + 6);
    }
  }
  return any;
}

class Sampler {
 public:
  Sampler(pid_t pid, const XQueue* queue, Clock::time_point origin)
      : pid_(pid), queue_(queue), origin_(origin) {
    thread_ = std::thread([this] { run(); });
  }
  ~Sampler() { stop(); }

  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // Only after stop().
  const std::vector<Sample>& samples() const { return samples_; }

 private:
  void run() {
    while (!stop_) {
      Sample s{seconds_between(origin_, Clock::now()), queued(), 0, 0};
      read_memory(pid_, &s.rss_kb, &s.hwm_kb);
      samples_.push_back(s);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  // The server and the senders change the count under the write mutex; a
  // sample needs no consistent view, only a recent one, so a relaxed load
  // of the shared word is enough.
  std::uint32_t queued() const {
    auto* word = const_cast<std::uint32_t*>(&queue_->header()->message_block_count);
    return std::atomic_ref<std::uint32_t>(*word).load(std::memory_order_relaxed);
  }

  const pid_t pid_;
  const XQueue* queue_;
  const Clock::time_point origin_;
  std::atomic<bool> stop_{false};
  std::vector<Sample> samples_;
  std::thread thread_;
};

// ---------------------------------------------------------------------------
// The client

class Sender {
 public:
  explicit Sender(XQueue* queue) : queue_(queue) {}

  // Sends, waiting for room as long as it takes (a bench must not drop a
  // message); counts the sends that found too few free blocks for their
  // message, which wait inside send() for the server to take some, and the
  // time they took.
  bool send(const void* data, std::size_t bytes) {
    const Clock::time_point started = Clock::now();
    const std::uint32_t payload = queue_->payload_size();
    const auto need = static_cast<std::uint32_t>((bytes + payload - 1) / payload);
    bool waited = free_blocks() < need;
    for (int attempt = 0; attempt < 2000; ++attempt) {
      const XQueueResult result =
          queue_->send(data, static_cast<std::uint32_t>(bytes), 100);
      if (result == XQueueResult::Ok) {
        ++messages_;
        if (waited) {
          ++full_sends_;
          full_seconds_ += seconds_between(started, Clock::now());
        }
        return true;
      }
      if (result != XQueueResult::NoFreeBlock && result != XQueueResult::WaitFailed) {
        std::fprintf(stderr, "qvx_server_bench: send gave %d\n", to_int(result));
        return false;
      }
      waited = true;
    }
    return false;
  }

  // A relaxed load of the shared word: a recent value is all a count
  // needs (as in Sampler::queued()).
  std::uint32_t free_blocks() const {
    auto* word = const_cast<std::uint32_t*>(&queue_->header()->free_count);
    return std::atomic_ref<std::uint32_t>(*word).load(std::memory_order_relaxed);
  }

  std::uint64_t messages() const { return messages_; }
  std::uint64_t full_sends() const { return full_sends_; }
  double full_seconds() const { return full_seconds_; }

 private:
  XQueue* queue_;
  std::uint64_t messages_ = 0;
  std::uint64_t full_sends_ = 0;
  double full_seconds_ = 0.0;
};

template <typename Record>
void set_command(Record* record, const char* text) {
  std::memset(record->header.command, 0, kCommandBytes);
  std::memcpy(record->header.command, text, std::strlen(text));
}

// The lengths of the polylines: random around the mean, summing to `total`.
std::vector<std::size_t> polyline_lengths(std::size_t objects, std::size_t total,
                                          std::mt19937* random) {
  std::vector<std::size_t> lengths(objects, 1);
  const double mean = static_cast<double>(total) / static_cast<double>(objects);
  std::exponential_distribution<double> spread(1.0 / std::max(mean - 1.0, 1e-9));
  std::size_t sum = objects;
  for (std::size_t& n : lengths) {
    if (sum >= total) break;
    const auto extra = static_cast<std::size_t>(spread(*random));
    const std::size_t add = std::min(extra, total - sum);
    n += add;
    sum += add;
  }
  // What the draws left over goes round the objects one by one.
  for (std::size_t i = 0; sum < total; i = (i + 1) % objects) {
    const std::size_t add =
        std::min<std::size_t>(total - sum, static_cast<std::size_t>(mean) + 1);
    lengths[i] += add;
    sum += add;
  }
  return lengths;
}

CameraRecord orbit_camera(int step) {
  CameraRecord camera{};
  fill_camera_defaults(&camera, 0);
  set_command(&camera, kCommandSetCamera);
  const double turn = step * 10.0 * 3.141592653589793 / 180.0;
  const double distance = 450.0;
  camera.target[0] = 180.0;
  camera.target[1] = 0.0;
  camera.target[2] = 0.0;
  camera.eye[0] = 180.0 + distance * std::sin(turn);
  camera.eye[1] = 0.0;
  camera.eye[2] = distance * std::cos(turn);
  camera.near_distance = 1.0;
  camera.far_distance = 2000.0;
  return camera;
}

std::string megabytes_of_kb(long kb);

std::string megabytes(double bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MiB", bytes / (1024.0 * 1024.0));
  return text;
}

std::string megabytes_of_kb(long kb) { return megabytes(static_cast<double>(kb) * 1024.0); }

// The scene as bench/matplotlib_peer.py reads it, little-endian:
//   8 bytes "QVXSCENE", u32 width, u32 height, u32 orbit steps (the
//   renders after the first; orbit_camera() gives each step's camera),
//   u32 polylines N, u64 points P, u32 lengths[N], u8 colours[N][3] (the
//   records' colour in percent), f32 positions[P][3] (x, y, z).
// The points are written as they are made, after the lengths and colours,
// which are known first: the colours are buffered, the points streamed.
class SceneDump {
 public:
  ~SceneDump() { close(); }

  bool open(const std::string& path, const Options& o,
            const std::vector<std::size_t>& lengths, std::string* error) {
    file_ = std::fopen(path.c_str(), "wb");
    if (file_ == nullptr) {
      *error = "cannot write '" + path + "': " + std::strerror(errno);
      return false;
    }
    path_ = path;
    std::fwrite("QVXSCENE", 1, 8, file_);
    const std::uint32_t head[4] = {static_cast<std::uint32_t>(o.width),
                                   static_cast<std::uint32_t>(o.height),
                                   static_cast<std::uint32_t>(o.orbits),
                                   static_cast<std::uint32_t>(lengths.size())};
    std::fwrite(head, sizeof head, 1, file_);
    const std::uint64_t points = o.points;
    std::fwrite(&points, sizeof points, 1, file_);
    for (std::size_t n : lengths) {
      const auto length = static_cast<std::uint32_t>(n);
      std::fwrite(&length, sizeof length, 1, file_);
    }
    colours_at_ = std::ftell(file_);
    colours_.resize(lengths.size() * 3);
    std::fwrite(colours_.data(), 1, colours_.size(), file_);
    return true;
  }
  void colour(const std::int32_t (&percent)[3]) {
    if (file_ == nullptr) return;
    for (int c = 0; c < 3; ++c) {
      colours_[next_colour_++] = static_cast<std::uint8_t>(std::clamp(percent[c], 0, 100));
    }
  }
  void point(float x, float y, float z) {
    if (file_ == nullptr) return;
    const float xyz[3] = {x, y, z};
    std::fwrite(xyz, sizeof xyz, 1, file_);
  }
  void close() {
    if (file_ == nullptr) return;
    std::fseek(file_, colours_at_, SEEK_SET);
    std::fwrite(colours_.data(), 1, colours_.size(), file_);
    if (std::fclose(file_) != 0) {
      std::fprintf(stderr, "qvx_server_bench: cannot write '%s'\n", path_.c_str());
    }
    file_ = nullptr;
  }

 private:
  std::FILE* file_ = nullptr;
  std::string path_;
  long colours_at_ = 0;
  std::vector<std::uint8_t> colours_;
  std::size_t next_colour_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse(argc, argv, &options)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const std::string queue_name = "qvx-server-bench-" + std::to_string(::getpid());
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / queue_name;
  std::filesystem::create_directories(folder);
  // Streamed, every render has a picture of its own (a numbered --image).
  const std::string picture =
      (folder / (options.stream ? "picture-%05d.png" : "picture.png")).string();
  const auto picture_of = [&](int render) {
    if (!options.stream) return picture;
    char name[32];
    std::snprintf(name, sizeof name, "picture-%05d.png", render);
    return (folder / name).string();
  };
  const int renders = 1 + options.orbits;

  std::vector<std::string> command;
  if (!options.cpus.empty()) command = {"taskset", "-c", options.cpus};
  command.insert(command.end(),
                 {options.server, "--queue", queue_name, "--image", picture,
                  "--no-preview", "--size",
                  std::to_string(options.width) + "x" + std::to_string(options.height),
                  "--capacity", std::to_string(options.capacity), "--block-size",
                  std::to_string(options.block_size), "--exit-after-renders",
                  std::to_string(renders)});
  if (!options.windowed) command.push_back("--headless");

  ServerProcess server;
  std::string error;
  if (!server.start(command, &error)) {
    std::fprintf(stderr, "qvx_server_bench: %s\n", error.c_str());
    return 1;
  }
  XQueue queue;
  if (const XQueueResult opened = queue.open(queue_name.c_str());
      opened != XQueueResult::Ok) {
    std::fprintf(stderr, "qvx_server_bench: cannot open the queue (result %d)\n",
                 to_int(opened));
    return 1;
  }
  long idle_rss = 0;
  long idle_hwm = 0;
  read_memory(server.pid(), &idle_rss, &idle_hwm);

  // The scene, made before the clock starts so that only sending is timed.
  std::mt19937 random(12345);
  const std::vector<std::size_t> lengths =
      polyline_lengths(options.objects, options.points, &random);
  std::uniform_real_distribution<float> uniform(0.0f, 1.0f);

  SceneDump dump;
  if (!options.dump_scene.empty() &&
      !dump.open(options.dump_scene, options, lengths, &error)) {
    std::fprintf(stderr, "qvx_server_bench: %s\n", error.c_str());
    return 1;
  }

  Sender sender(&queue);
  const Clock::time_point origin = Clock::now();
  Sampler sampler(server.pid(), &queue, origin);
  SceneRecord header{};
  set_command(&header, kCommandClearAll);
  bool ok = sender.send(&header, kHeaderBytes);
  {
    CameraRecord camera = orbit_camera(0);
    ok = ok && sender.send(&camera, sizeof camera);
  }
  SceneRecord record{};
  for (std::size_t object = 0; ok && object < options.objects; ++object) {
    const auto id = static_cast<std::int32_t>(object + 1);
    std::memset(&record, 0, sizeof record);
    fill_object_defaults(&record, kKindPolyline, id, 0);
    set_command(&record, kCommandNew);
    record.header.colour[0] = 20 + static_cast<std::int32_t>(object % 80);
    record.header.colour[1] = 60;
    record.header.colour[2] = 100 - static_cast<std::int32_t>(object % 80);
    dump.colour(record.header.colour);
    ok = sender.send(&record, kHeaderBytes);
    set_command(&record, kCommandWrite);
    record.option_a = 1;
    record.option_b = 1;
    record.scalar_c = 0.0f;
    // A random walk from a random place on the map.
    float x = 360.0f * uniform(random);
    float y = -90.0f + 180.0f * uniform(random);
    std::size_t left = lengths[object];
    while (ok && left > 0) {
      const std::size_t count = std::min<std::size_t>(left, kPointsPerRecord);
      for (std::size_t i = 0; i < count; ++i) {
        x += uniform(random) - 0.5f;
        y += uniform(random) - 0.5f;
        record.points[i] = PointSample{x, y, 0.0f, y, 0.0f, 0.0f, 0.0f};
        dump.point(x, y, 0.0f);
      }
      record.point_count = static_cast<std::uint32_t>(count);
      ok = sender.send(&record, sizeof record);
      left -= count;
    }
  }
  set_command(&header, kCommandRender);
  ok = ok && sender.send(&header, kHeaderBytes);
  const Clock::time_point last_message = Clock::now();
  dump.close();

  // The renders: the first of the scene, then the orbit's.
  std::vector<double> picture_after;
  std::vector<double> file_seconds;  // of each picture, after its drawing
  std::vector<double> window_after;
  Clock::time_point sent = last_message;
  // Streamed: the orbit's steps go out as soon as the first picture is
  // written, as fast as the queue takes them; each render is then timed
  // from the first step's send.
  std::optional<Clock::time_point> stream_started;
  double stream_seconds = 0.0;
  std::size_t stream_files = 0;
  for (int render = 1; ok && render <= renders; ++render) {
    if (options.stream && render == 2) {
      stream_started = Clock::now();
      for (int step = 2; ok && step <= renders; ++step) {
        CameraRecord camera = orbit_camera(step - 1);
        ok = sender.send(&camera, sizeof camera);
        set_command(&header, kCommandRender);
        ok = ok && sender.send(&header, kHeaderBytes);
      }
      sent = *stream_started;
    } else if (render > 1 && !options.stream) {
      CameraRecord camera = orbit_camera(render - 1);
      ok = sender.send(&camera, sizeof camera);
      set_command(&header, kCommandRender);
      ok = ok && sender.send(&header, kHeaderBytes);
      sent = Clock::now();
    }
    const std::string n = std::to_string(render);
    std::string line;
    const auto written = server.wait_for("image of render " + n + " written",
                                         std::chrono::seconds(120), &line);
    if (!written) {
      ok = false;
      break;
    }
    if (stream_started) {
      stream_seconds = seconds_between(*stream_started, *written);
      std::error_code missing;
      if (std::filesystem::exists(picture_of(render), missing)) ++stream_files;
    }
    picture_after.push_back(seconds_between(sent, *written));
    // The line says how long the PNG and its file took after the drawing.
    const std::size_t file_at = line.find("PNG and file ");
    file_seconds.push_back(file_at == std::string::npos
                               ? -1.0
                               : std::strtod(line.c_str() + file_at + 13, nullptr));
    if (options.windowed) {
      const auto shown =
          server.wait_for("window shows render " + n + " ", std::chrono::seconds(30));
      window_after.push_back(shown ? seconds_between(sent, *shown) : -1.0);
    }
  }
  sampler.stop();
  queue.close();
  int status = -1;
  long max_rss_kb = 0;
  const bool exited = server.wait_exit(&status, &max_rss_kb);

  // --- the report ----------------------------------------------------------
  const double point_bytes = static_cast<double>(options.points) * kPointBytes;
  const double sending = seconds_between(origin, last_message);
  std::printf("scene: %zu polylines, %zu points; point bytes %s (%u bytes a point, as the "
              "records carry them)\n",
              options.objects, options.points, megabytes(point_bytes).c_str(), kPointBytes);
  std::printf("server: %s%s, queue %u blocks of %u bytes, picture %dx%d\n",
              options.windowed ? "windowed" : "headless",
              options.cpus.empty() ? "" : (", CPUs " + options.cpus).c_str(),
              options.capacity, options.block_size, options.width, options.height);
  std::printf("drawing: %s\n", server.find_line("drawing with").c_str());
  std::printf("sending: %llu messages in %.3f s (%.0f points/s); %llu sends found no room "
              "for their message and took %.3f s in all\n",
              static_cast<unsigned long long>(sender.messages()), sending,
              static_cast<double>(options.points) / sending,
              static_cast<unsigned long long>(sender.full_sends()), sender.full_seconds());

  // The fill level while the scene went in, by tenths of the sending time.
  const std::vector<Sample>& samples = sampler.samples();
  std::uint32_t max_queued = 0;
  std::size_t full_samples = 0;
  std::size_t sending_samples = 0;
  std::vector<std::pair<double, std::size_t>> tenths(10, {0.0, 0});
  for (const Sample& s : samples) {
    if (s.at > sending) continue;
    ++sending_samples;
    max_queued = std::max(max_queued, s.queued);
    if (s.queued * 10 >= options.capacity * 9) ++full_samples;
    const auto t = std::min<std::size_t>(9, static_cast<std::size_t>(s.at / sending * 10));
    tenths[t].first += s.queued;
    ++tenths[t].second;
  }
  std::printf("queue fill while sending (%zu samples): at most %u of %u blocks (%.0f%%), "
              "90%% full or more in %.1f%% of samples; mean by tenth of the time:",
              sending_samples, max_queued, options.capacity,
              100.0 * max_queued / options.capacity,
              sending_samples ? 100.0 * static_cast<double>(full_samples) /
                                    static_cast<double>(sending_samples)
                              : 0.0);
  for (const auto& [sum, count] : tenths) {
    std::printf(" %.0f%%", count ? 100.0 * sum / static_cast<double>(count) / options.capacity
                                 : 0.0);
  }
  std::printf("\n");
  const auto drained = std::find_if(samples.begin(), samples.end(), [&](const Sample& s) {
    return s.at >= sending && s.queued == 0;
  });
  if (drained != samples.end()) {
    std::printf("queue empty %.3f s after the last message\n", drained->at - sending);
  }
  const std::size_t listed = options.stream ? std::min<std::size_t>(picture_after.size(), 3)
                                            : picture_after.size();
  for (std::size_t r = 0; r < listed; ++r) {
    std::printf("render %zu: ", r + 1);
    if (file_seconds[r] >= 0.0) {
      std::printf("drawn %.3f s, ", picture_after[r] - file_seconds[r]);
    }
    std::printf("picture written %.3f s after its render message", picture_after[r]);
    if (r < window_after.size()) std::printf(", window shows it after %.3f s", window_after[r]);
    std::printf("%s\n", r == 0 ? " (the client's last message of the scene)"
                              : options.stream ? " (orbit step, timed from the first step's send)"
                                               : " (orbit step)");
  }
  double frames_per_second = 0.0;
  if (options.stream && stream_seconds > 0.0) {
    frames_per_second = options.orbits / stream_seconds;
    std::printf("animation: %d orbit steps streamed (setCamera and render each, sent as fast "
                "as the queue took them) to a numbered --image: %zu of %d pictures written, "
                "the last %.3f s after the first step's send: %.2f frames/s\n",
                options.orbits, stream_files, options.orbits, stream_seconds,
                frames_per_second);
    if (stream_files != static_cast<std::size_t>(options.orbits)) ok = false;
  }
  long hwm = 0;
  long rss_after_sending = 0;
  for (const Sample& s : samples) {
    hwm = std::max(hwm, s.hwm_kb);
    if (s.at <= sending) rss_after_sending = s.rss_kb;
  }
  std::printf("memory: %s before the scene, %s once it was sent, peak %s (VmHWM sampled), "
              "%s (ru_maxrss at exit)\n",
              megabytes_of_kb(idle_rss).c_str(), megabytes_of_kb(rss_after_sending).c_str(),
              megabytes_of_kb(hwm).c_str(), megabytes_of_kb(max_rss_kb).c_str());
  const double peak = static_cast<double>(std::max(hwm, max_rss_kb)) * 1024.0;  // bytes
  // "64 MB" of the memory targets read both ways: 64 MiB, and 64 * 10^6
  // bytes (the stricter).
  std::printf("peak over point bytes: %.2f; peak - 64 MiB over point bytes: %.2f; "
              "peak - 64 MB (10^6) over point bytes: %.2f\n",
              peak / point_bytes, (peak - 64.0 * 1024 * 1024) / point_bytes,
              (peak - 64.0e6) / point_bytes);
  // One line for scripts/bench to read: seconds to the first picture, the
  // peak in MiB and, streamed, frames per second.
  std::printf("summary: picture_s=%.3f peak_mib=%.1f fps=%.3f\n",
              picture_after.empty() ? -1.0 : picture_after[0], peak / (1024.0 * 1024.0),
              frames_per_second);
  std::printf("exit status: %d\n", exited ? status : -1);
  if (options.show_memory) {
    // The resident set after the last message, every 20 ms: where the peak
    // comes.
    std::printf("memory after the last message (s: VmRSS MiB):");
    double next = sending;
    for (const Sample& s : samples) {
      if (s.at < next) continue;
      std::printf(" %.2f:%.1f", s.at - sending, static_cast<double>(s.rss_kb) / 1024.0);
      next = s.at + 0.02;
    }
    std::printf("\n");
  }
  if (options.show_log) std::printf("the server's log, but for its new and write lines:\n%s",
                                    server.tail(1000).c_str());
  if (!options.keep_picture.empty()) {
    std::error_code ignored;
    std::filesystem::copy_file(picture_of(1), options.keep_picture,
                               std::filesystem::copy_options::overwrite_existing, ignored);
  }
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  if (!ok || !exited || status != 0) {
    std::fprintf(stderr, "qvx_server_bench: the run did not complete; the server's last lines:\n%s",
                 server.tail(20).c_str());
    return 1;
  }
  return 0;
}
