// main.cpp: uses the installed scene client without a render server.
// Exits 0 when a filled record reads as the installed headers describe it.

#include <cstdio>

#include "scene_client/scene_connection.h"
#include "scene_wire/scene_records.h"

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
  return 0;
}
