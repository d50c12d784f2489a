// scene_connection.cpp: the process-wide endpoint, the constructor's open
// (or server start), and the commands.
//
// Sections: the endpoint and its superseded predecessors; construction and
// teardown; object preparation; point chunking; the header-only commands.

#include "scene_client/scene_connection.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/platform.h"

namespace {

// ---------------------------------------------------------------------------
// The endpoint every connection of the process sends through. Plain pointers
// rather than owning objects: nothing here is destroyed at exit, so a
// connection used from another static object's destructor still finds it.

XQueue* current_endpoint = nullptr;

// Endpoints replaced by a newer connection stay attached until the process
// ends. They are kept on this list only so that they stay reachable and a
// leak checker does not report them; nothing else reads it.
struct SupersededEndpoint {
  XQueue* endpoint;
  SupersededEndpoint* next;
};
SupersededEndpoint* superseded_endpoints = nullptr;

void install_endpoint(XQueue* endpoint) {
  if (current_endpoint != nullptr) {
    superseded_endpoints =
        new SupersededEndpoint{current_endpoint, superseded_endpoints};
  }
  current_endpoint = endpoint;
}

// Copies the command text with its terminating zero; the bytes after it
// keep what they held (the server reads up to the zero).
template <std::size_t N>
void set_command(RecordHeader& header, const char (&text)[N]) {
  static_assert(N <= kCommandBytes, "command text does not fit");
  std::memcpy(header.command, text, N);
}

// A zero-filled header-only command.
template <std::size_t N>
RecordHeader header_only(const char (&command)[N], std::int32_t object_id) {
  RecordHeader header{};
  set_command(header, command);
  header.object_id = object_id;
  return header;
}

// One line on standard error saying why the server did not start.
void report_failed_start(platform::Status status,
                         const platform::LaunchFailure& failure) {
  const std::string& program = failure.program;
  std::string line = "Cannot start the server: " + program;
  if (status == platform::Status::kNotFound) {
    line += " not found (looked in: ";
    for (std::size_t i = 0; i < failure.searched.size(); ++i) {
      line += (i == 0 ? "" : ", ") + failure.searched[i];
    }
    line += ")";
  } else {
    if (!failure.path.empty()) line += " (" + failure.path + ")";
    line += " did not start: ";
    line += failure.system_error.empty() ? platform::status_name(status)
                                         : failure.system_error;
  }
  line += "\n";
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

}  // namespace

// ---------------------------------------------------------------------------
// Construction and teardown

SceneConnection::SceneConnection(std::uint8_t client_tag)
    : next_object_id_(1), commands_sent_(0), client_tag_(client_tag) {
  auto* endpoint = new XQueue();
  install_endpoint(endpoint);
  const XQueueResult result = endpoint->open(kQueueName);
  std::printf("Open returned %d\n", to_int(result));
  if (result != XQueueResult::Ok) {
    std::printf("Cannot open queue, attempting to start server...\n");
    // Flushed before the start so that the server's own output, on the same
    // console, comes after ours.
    std::fflush(stdout);
    // The server makes the queue when it is up; this connection is not
    // retried, so its sends return NotOpen. A start that failed at once is
    // said on standard error; one that fails later, a later connection
    // finds out.
    const std::string log_path =
        platform::user_temporary_folder() + "/" + kServerLogName;
    platform::LaunchFailure failure;
    const platform::Status started =
        platform::launch_command_line(kServerCommandLine, log_path.c_str(), &failure);
    if (started != platform::Status::kOk) report_failed_start(started, failure);
    return;
  }
  std::printf("Queue '%s' opened ok", kQueueName);
  std::fflush(stdout);
}

void SceneConnection::teardown() {
  if (current_endpoint == nullptr) return;
  delete current_endpoint;  // the destructor closes it
  current_endpoint = nullptr;
}

XQueueResult SceneConnection::send(const void* record, std::uint32_t bytes) {
  // After teardown() there is no endpoint until the next connection.
  if (current_endpoint == nullptr) return XQueueResult::NotOpen;
  const XQueueResult result =
      current_endpoint->send(record, bytes, kSendTimeoutMs);
  if (result == XQueueResult::Ok) ++commands_sent_;
  return result;
}

// ---------------------------------------------------------------------------
// Objects

std::int32_t SceneConnection::prepare_polyline(SceneRecord* record) {
  const std::int32_t id = next_object_id_++;
  fill_object_defaults(record, kKindPolyline, id, client_tag_);
  return id;
}

std::int32_t SceneConnection::prepare_point_object(SceneRecord* record) {
  const std::int32_t id = next_object_id_++;
  fill_object_defaults(record, kKindPointObject, id, client_tag_);
  return id;
}

void SceneConnection::prepare_camera(CameraRecord* record) {
  fill_camera_defaults(record, client_tag_);
}

std::int32_t SceneConnection::send_new(SceneRecord* record) {
  set_command(record->header, kCommandNew);
  send(record, static_cast<std::uint32_t>(kHeaderBytes));
  return record->header.object_id;
}

// ---------------------------------------------------------------------------
// Points

XQueueResult SceneConnection::write_points(SceneRecord* record,
                                           const PointSample* points) {
  return write_chunks(record, &record->point_count, points,
                      sizeof(PointSample));
}

XQueueResult SceneConnection::write_point_object(SceneRecord* record,
                                                 const PointSample* points) {
  // A point object's slot takes the position and the first value only; the
  // rest of the slot is the caller's.
  return write_chunks(record, &record->point_object_count, points,
                      4 * sizeof(float));
}

XQueueResult SceneConnection::write_chunks(SceneRecord* record,
                                           std::uint32_t* count,
                                           const PointSample* points,
                                           std::size_t bytes_copied) {
  set_command(record->header, kCommandWrite);
  const std::uint32_t total = *count;

  // A point size of 0 would divide by zero and one above the point area
  // would give empty chunks that never finish the count.
  const std::uint32_t bytes_per_point = record->header.bytes_per_point;
  if (bytes_per_point == 0 || bytes_per_point > kMaxPointBytesPerMessage) {
    return XQueueResult::BadArgument;
  }
  const std::uint32_t per_message = kMaxPointBytesPerMessage / bytes_per_point;

  std::uint32_t done = 0;
  std::uint32_t left = total;
  while (left != 0) {
    const std::uint32_t chunk = std::min(left, per_message);
    *count = chunk;
    // Only the standard point size is copied: with any other the point area
    // is the caller's own image and goes out as it stands.
    if (bytes_per_point == kPointBytes) {
      for (std::uint32_t i = 0; i < chunk; ++i) {
        std::memcpy(&record->points[i], &points[done + i], bytes_copied);
      }
    }
    // A chunk that is not taken is lost; the rest still go, so the server
    // sees as much of the object as the queue accepts.
    send(record, static_cast<std::uint32_t>(kSceneRecordBytes));
    done += chunk;
    left -= chunk;
  }
  *count = total;
  return XQueueResult::Ok;
}

// ---------------------------------------------------------------------------
// Header-only and fixed-size commands

XQueueResult SceneConnection::clear_all() {
  const RecordHeader header = header_only(kCommandClearAll, 0);
  return send(&header, static_cast<std::uint32_t>(kHeaderBytes));
}

XQueueResult SceneConnection::delete_object(std::int32_t object_id) {
  const RecordHeader header = header_only(kCommandDelete, object_id);
  return send(&header, static_cast<std::uint32_t>(kHeaderBytes));
}

XQueueResult SceneConnection::render() {
  const RecordHeader header = header_only(kCommandRender, 0);
  return send(&header, static_cast<std::uint32_t>(kHeaderBytes));
}

XQueueResult SceneConnection::set_camera(CameraRecord* record) {
  set_command(record->header, kCommandSetCamera);
  return send(record, static_cast<std::uint32_t>(kCameraRecordBytes));
}

XQueueResult SceneConnection::set_background(BackgroundRecord* record) {
  record->header.record_kind = kKindBackground;
  set_command(record->header, kCommandSetBackground);
  return send(record, static_cast<std::uint32_t>(kBackgroundRecordBytes));
}
