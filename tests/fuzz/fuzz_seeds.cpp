// fuzz_seeds.cpp: writes the seed corpora of the fuzz targets into
// FOLDER/status, FOLDER/region and FOLDER/scene (tests/fuzz/seeds holds
// what it wrote):
//
//   fuzz_seeds FOLDER           all three
//   fuzz_seeds FOLDER status    the status seeds alone
//
// Status seeds are the server's status and picture sections as it writes
// them (fresh, with every client slot used, torn by a writer that died)
// and picture headers whose pixels would pass the mapping.
// Region seeds are images of real queue regions in the states the queue
// passes through: fresh, with messages pending, after releases have
// shuffled the free list, with a store cut short, at both block sizes.
// Scene seeds are the demonstration's nine records as the demo program
// sends them (it is started against a queue "QVX Connection" that this
// program serves, so run it where no server runs), one by one and as one
// session, and the two commands the demo never sends.

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "scene_wire/scene_records.h"
#include "scene_wire/server_status.h"
#include "tests/fuzz/fuzz_targets.h"
#include "xqueue/xqueue.h"
#include "xqueue/xqueue_test_helper.h"

namespace {

namespace fs = std::filesystem;

class SeedQueue : public XQueue {
 public:
  QueueRegion& region() { return XQueueTestHelper::region(*this); }
};

bool write_seed(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

void send_lengths(XQueue& q, std::initializer_list<std::uint32_t> lengths) {
  std::vector<unsigned char> data(3000, 0x33);
  for (std::uint32_t length : lengths) q.send(data.data(), length, 100);
}

void receive_some(XQueue& q, int count) {
  std::vector<unsigned char> buffer(40000);
  for (int i = 0; i < count; ++i) {
    std::uint32_t length = static_cast<std::uint32_t>(buffer.size());
    std::uint32_t sequence = 0;
    q.receive(buffer.data(), &length, &sequence, nullptr, 100);
  }
}

bool region_seeds(const fs::path& folder) {
  // Every kind of operation in turn, then receives and sends again.
  const std::uint8_t ops[16] = {0, 1, 2, 3, 4, 5, 6, 7,
                                2, 11, 3, 2, 0, 19, 4, 2};
  struct Seed {
    const char* name;
    std::uint32_t capacity;
    std::uint32_t block_size;
    void (*shape)(SeedQueue&);
  };
  const Seed seeds[] = {
      {"fresh-64x128", 64, 128, [](SeedQueue&) {}},
      {"pending-64x128", 64, 128,
       [](SeedQueue& q) {
         send_lengths(q, {300, 5, 1992});
         receive_some(q, 1);
       }},
      {"shuffled-100x128", 100, 128,
       [](SeedQueue& q) {
         for (int round = 0; round < 6; ++round) {
           send_lengths(q, {700, 104, 1, 2000, 40});
           receive_some(q, 4);
         }
       }},
      {"store-cut-short-64x128", 64, 128,
       [](SeedQueue& q) {
         send_lengths(q, {250});
         for (int i = 0; i < 3; ++i) {
           QueueBlock* b = nullptr;
           q.region().take_head(kFreeList, 1, &b);
           b->length_word = 104u | kContinuationBit;
         }
       }},
      {"pending-127x256", 127, 256,
       [](SeedQueue& q) {
         send_lengths(q, {232, 233, 1992, 3000, 7});
         receive_some(q, 2);
         send_lengths(q, {464});
       }},
      {"full-64x128", 64, 128,
       [](SeedQueue& q) { send_lengths(q, {1992, 1992, 1992, 600}); }},
  };
  for (const Seed& s : seeds) {
    SeedQueue q;
    const std::string name = std::string("fuzz seed ") + s.name;
    if (q.create(name.c_str(), s.capacity, s.block_size) != XQueueResult::Ok) {
      std::fprintf(stderr, "fuzz_seeds: cannot create %s\n", name.c_str());
      return false;
    }
    s.shape(q);
    if (!write_seed(folder / s.name, region_input(q.header(), ops))) {
      return false;
    }
  }
  return true;
}

// The nine records of the demo program, received from it.
bool scene_seeds(const fs::path& folder) {
  XQueue server;
  if (server.create("QVX Connection", 0, 0) != XQueueResult::Ok) {
    std::fprintf(stderr, "fuzz_seeds: cannot serve \"QVX Connection\"\n");
    return false;
  }
  const fs::path self(platform::current_program_path());
  const fs::path demo =
      self.parent_path() / (self.extension() == ".exe" ? "demo.exe" : "demo");
  platform::ChildHandle child;
  if (platform::spawn_process(demo.string(), {}, &child) != platform::Status::kOk) {
    std::fprintf(stderr, "fuzz_seeds: cannot start %s\n", demo.string().c_str());
    return false;
  }
  std::vector<std::vector<std::uint8_t>> records;
  std::vector<unsigned char> buffer(4096);
  const std::uint64_t end = platform::monotonic_ms() + 20000;
  while (records.size() < 9 && platform::monotonic_ms() < end) {
    server.wait_for_message(100);
    std::uint32_t length = static_cast<std::uint32_t>(buffer.size());
    std::uint32_t sequence = 0;
    if (server.receive(buffer.data(), &length, &sequence, nullptr, 1000) ==
        XQueueResult::Ok) {
      records.emplace_back(buffer.begin(),
                           buffer.begin() + static_cast<std::ptrdiff_t>(length));
    }
  }
  int code = 0;
  platform::wait_process(child, 10000, &code);
  if (records.size() != 9) {
    std::fprintf(stderr, "fuzz_seeds: the demo sent %zu records, not 9\n",
                 records.size());
    return false;
  }
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (!write_seed(folder / ("demo-record-" + std::to_string(i + 1)),
                    scene_input({records[i]}))) {
      return false;
    }
  }
  if (!write_seed(folder / "demo-session", scene_input(records))) return false;

  // The demo sends neither a background nor a delete.
  std::vector<std::uint8_t> background(kBackgroundRecordBytes, 0);
  std::memcpy(background.data(), kCommandSetBackground,
              sizeof kCommandSetBackground);
  background[kHeaderBytes] = 10;
  background[kHeaderBytes + 1] = 20;
  background[kHeaderBytes + 2] = 200;
  std::vector<std::uint8_t> remove(records[1].begin(),
                                   records[1].begin() + kHeaderBytes);
  std::memset(remove.data(), 0, kCommandBytes);
  std::memcpy(remove.data(), kCommandDelete, sizeof kCommandDelete);
  std::vector<std::vector<std::uint8_t>> session(records.begin(),
                                                 records.begin() + 3);
  session.push_back(background);
  session.push_back(remove);
  session.push_back(records.back());
  return write_seed(folder / "background-and-delete", scene_input(session));
}

// Sections as the server writes them, and a few it never would.
bool status_seeds(const fs::path& folder) {
  std::vector<std::uint32_t> status(sizeof(ServerStatus) / 4, 0);
  start_status(status.data(), 1234);
  if (!write_seed(folder / "fresh-status", status_input(false, status.data(), sizeof(ServerStatus)))) {
    return false;
  }
  ServerStatus values{};
  values.generation = 3;
  values.flags = kStatusDraws | kStatusWritesPictures | kStatusHasPicture;
  values.picture_width = 8;
  values.picture_height = 4;
  for (std::uint64_t k = 1; k <= 70; ++k) file_ticket(&values, 1000 + k % 66, k, k);
  values.renders_received = values.render_drawn = values.render_written = 70;
  publish_status(status.data(), values);
  if (!write_seed(folder / "busy-status", status_input(false, status.data(), sizeof(ServerStatus)))) {
    return false;
  }
  status[3] |= 1u;  // a writer that died in the middle
  if (!write_seed(folder / "torn-status", status_input(false, status.data(), sizeof(ServerStatus)))) {
    return false;
  }
  const std::size_t bytes = picture_section_bytes(8, 4);
  std::vector<std::uint32_t> picture(bytes / 4, 0);
  std::vector<std::uint8_t> rgb(8 * 4 * 3);
  for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<std::uint8_t>(i * 7);
  publish_picture(picture.data(), bytes, 8, 4, 70, rgb.data());
  if (!write_seed(folder / "picture", status_input(true, picture.data(), bytes))) return false;
  // A header that agrees with itself, for a picture larger than the
  // section: 64 x 48 in the bytes of 8 x 4.
  std::vector<std::uint32_t> large = picture;
  large[3] = 64;
  large[4] = 48;
  large[5] = 64 * 48 * 3;
  if (!write_seed(folder / "picture-past-the-mapping", status_input(true, large.data(), bytes))) {
    return false;
  }
  picture[5] = 0xFFFFFFF0u;  // pixel bytes that disagree with the size
  return write_seed(folder / "picture-too-large", status_input(true, picture.data(), bytes));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && !(argc == 3 && std::string(argv[2]) == "status")) {
    std::fprintf(stderr, "usage: fuzz_seeds FOLDER [status]\n");
    return 2;
  }
  const fs::path folder(argv[1]);
  std::error_code error;
  fs::create_directories(folder / "status", error);
  if (!status_seeds(folder / "status")) return 1;
  if (argc == 3) return 0;  // the status seeds alone: no queue, no demo
  fs::create_directories(folder / "region", error);
  fs::create_directories(folder / "scene", error);
  if (!region_seeds(folder / "region")) return 1;
  if (!scene_seeds(folder / "scene")) return 1;
  return 0;
}
