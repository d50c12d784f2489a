// main.cpp: uses the installed scene client without a render server.
// Exits 0 when a filled record reads as the installed headers describe it
// and the viewer reports a queue without a server.

#include <cstdio>

#include "scene_client/scene_connection.h"
#include "scene_wire/scene_records.h"
#include "viewer/viewer.h"

int main() {
  SceneRecord record{};
  fill_object_defaults(&record, kKindPolyline, 7, 3);
  // Links the connection and so the queue, the section and the platform
  // layer with its dependencies; with no endpoint it does nothing.
  SceneConnection::teardown();
  if (record.header.object_id != 7 || record.header.bytes_per_point != kPointBytes) {
    std::printf("unexpected record: id %d, %u bytes per point\n",
                record.header.object_id, record.header.bytes_per_point);
    return 1;
  }
  // The viewer, asked not to start a server, reports that none serves a
  // queue of a name nobody uses.
  qvx::ConnectOptions options;
  options.queue = "qvx consumer, no server";
  options.start_server = false;
  options.connect_timeout_ms = 0;
  const qvx::Result<qvx::Viewer> viewer = qvx::Viewer::connect(options);
  if (viewer.ok() || viewer.error().code() != XQueueResult::NoServer) {
    std::printf("unexpected connect: code %d, '%s'\n", to_int(viewer.error().code()),
                viewer.error().message().c_str());
    return 1;
  }
  return 0;
}
