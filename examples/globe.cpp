// globe.cpp: the world's coastlines on an opaque globe, coloured by
// latitude on one scale, with labels on a few cities, through qvx::Viewer,
// as examples/globe.py draws it: the level-1 shorelines of Debian's
// gmt-gshhg-low (read with Debian's libhdf5) a little above a sphere mesh
// that hides the far side.
//
//   qvx-globe [--queue NAME] [--data /usr/share/gmt-gshhg/binned_GSHHS_l.nc]
//
// Starts the server when none serves the queue. Prints nothing on success;
// on a failure the viewer's sentence (or the data's problem) on standard
// error, and exit status 1.

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <numbers>
#include <string>
#include <vector>

#include <hdf5.h>

#include "viewer/viewer.h"

namespace {

constexpr double kRadius = 10.0;
constexpr double kEye = 60.0;
constexpr double kTilt = 25.0 * std::numbers::pi / 180.0;

struct City {
  const char* name;
  double lon, lat;
};
constexpr City kCities[] = {
    {"S\xC3\xA3o Paulo", -46.63, -23.55}, {"New York", -74.0, 40.71},
    {"Reykjav\xC3\xADk", -21.9, 64.15},   {"Z\xC3\xBCrich", 8.54, 47.37},
    {"Lagos", 3.39, 6.52},                {"\xD0\x9C\xD0\xBE\xD1\x81\xD0\xBA\xD0\xB2\xD0\xB0", 37.62, 55.76},
    {"Cape Town", 18.42, -33.92},         {"Tokyo", 139.69, 35.69},
    {"Sydney", 151.21, -33.87},
};

// As globe.py's on_globe: turned so that the camera on +z looks at the
// Atlantic, north up and leaning towards it.
std::array<double, 3> on_globe(double lon, double lat, double lift = 1.0) {
  const double lo = lon * std::numbers::pi / 180.0 + 0.5;
  const double la = lat * std::numbers::pi / 180.0;
  const double r = kRadius * lift;
  const double x = r * std::cos(la) * std::sin(lo);
  const double y = r * std::sin(la);
  const double z = r * std::cos(la) * std::cos(lo);
  return {x, y * std::cos(kTilt) - z * std::sin(kTilt), y * std::sin(kTilt) + z * std::cos(kTilt)};
}

// One data set of the file, whole, as T; false when it is not there.
template <typename T>
bool read_all(hid_t file, const char* name, hid_t type, std::vector<T>* out) {
  const hid_t set = H5Dopen2(file, name, H5P_DEFAULT);
  if (set < 0) return false;
  const hid_t space = H5Dget_space(set);
  const hssize_t n = H5Sget_simple_extent_npoints(space);
  out->resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  const herr_t read = H5Dread(set, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, out->data());
  H5Sclose(space);
  H5Dclose(set);
  return read >= 0;
}

int fail(const std::string& why) {
  std::fprintf(stderr, "qvx-globe: %s\n", why.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  qvx::ConnectOptions options;
  std::string data = "/usr/share/gmt-gshhg/binned_GSHHS_l.nc";
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--queue") == 0) options.queue = argv[++i];
    else if (std::strcmp(argv[i], "--data") == 0) data = argv[++i];
  }
  options.connect_timeout_ms = 10000;

  // The shorelines, bin by bin (globe.py says how the file is laid out).
  H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);  // the library prints nothing
  const hid_t file = H5Fopen(data.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
  if (file < 0) return fail("cannot read '" + data + "' (Debian's gmt-gshhg-low)");
  std::vector<std::int32_t> bin_minutes, columns, first_segment, first_point, info;
  std::vector<std::int16_t> segments_in_bin, dx, dy;
  const bool read =
      read_all(file, "Bin_size_in_minutes", H5T_NATIVE_INT32, &bin_minutes) &&
      read_all(file, "N_bins_in_360_longitude_range", H5T_NATIVE_INT32, &columns) &&
      read_all(file, "Id_of_first_segment_in_a_bin", H5T_NATIVE_INT32, &first_segment) &&
      read_all(file, "N_segments_in_a_bin", H5T_NATIVE_INT16, &segments_in_bin) &&
      read_all(file, "Id_of_first_point_in_a_segment", H5T_NATIVE_INT32, &first_point) &&
      read_all(file, "Embedded_npts_levels_exit_entry_for_a_segment", H5T_NATIVE_INT32, &info) &&
      read_all(file, "Relative_longitude_from_SW_corner_of_bin", H5T_NATIVE_INT16, &dx) &&
      read_all(file, "Relative_latitude_from_SW_corner_of_bin", H5T_NATIVE_INT16, &dy);
  H5Fclose(file);
  if (!read || bin_minutes.empty() || columns.empty() || columns[0] <= 0 ||
      first_segment.size() != segments_in_bin.size() || first_point.size() != info.size() ||
      dx.size() != dy.size()) {
    return fail("'" + data + "' is not a GSHHG file of binned shorelines");
  }
  const double bin_degrees = bin_minutes[0] / 60.0;
  const double scale = bin_degrees / 65535.0;
  // Every piece its own polyline (offsets[k] is where piece k starts), all
  // on the scale "latitude": one range, one colour bar.
  std::vector<std::array<double, 3>> coasts;
  std::vector<double> latitude;
  std::vector<std::int64_t> offsets{0};
  for (std::size_t b = 0; b < first_segment.size(); ++b) {
    const double lon_sw = static_cast<double>(b % static_cast<std::size_t>(columns[0])) * bin_degrees;
    const double lat_sw = 90.0 - static_cast<double>(b / static_cast<std::size_t>(columns[0]) + 1) * bin_degrees;
    for (std::int64_t s = first_segment[b]; s < first_segment[b] + segments_in_bin[b]; ++s) {
      if (s < 0 || static_cast<std::size_t>(s) >= info.size()) continue;
      const std::int32_t count = info[static_cast<std::size_t>(s)] >> 9;
      const std::int32_t level = (info[static_cast<std::size_t>(s)] >> 6) & 7;
      const std::int64_t first = first_point[static_cast<std::size_t>(s)];
      if (level != 1 || count < 2 || first < 0 || first + count > static_cast<std::int64_t>(dx.size())) {
        continue;
      }
      for (std::int64_t p = first; p < first + count; ++p) {
        const double lon = lon_sw + (static_cast<std::uint16_t>(dx[static_cast<std::size_t>(p)])) * scale;
        const double lat = lat_sw + (static_cast<std::uint16_t>(dy[static_cast<std::size_t>(p)])) * scale;
        coasts.push_back(on_globe(lon, lat, 1.003));
        latitude.push_back(lat);
      }
      offsets.push_back(static_cast<std::int64_t>(coasts.size()));
    }
  }

  // The sphere: 90 rings of 180 sectors.
  constexpr int kRings = 90;
  constexpr int kSectors = 180;
  std::vector<std::array<double, 3>> vertices;
  for (int r = 0; r <= kRings; ++r) {
    for (int s = 0; s <= kSectors; ++s) {
      vertices.push_back(on_globe(-180.0 + 360.0 * s / kSectors, -90.0 + 180.0 * r / kRings));
    }
  }
  std::vector<std::array<std::uint32_t, 3>> faces;
  for (std::uint32_t r = 0; r < kRings; ++r) {
    for (std::uint32_t s = 0; s < kSectors; ++s) {
      const std::uint32_t a = r * (kSectors + 1) + s, b = a + 1, c = a + kSectors + 2, d = a + kSectors + 1;
      faces.push_back({a, b, c});
      faces.push_back({a, c, d});
    }
  }

  qvx::Result<qvx::Viewer> connected = qvx::Viewer::connect(options);
  if (!connected) return fail(connected.error().message());
  qvx::Viewer& viewer = connected.value();
  if (const qvx::Error e = viewer.clear()) return fail(e.message());
  if (const qvx::Error e = viewer.background({0.02f, 0.02f, 0.05f})) return fail(e.message());
  qvx::MeshStyle ocean;
  ocean.colour = {0.08f, 0.16f, 0.36f};
  ocean.name = "globe";
  const auto globe = viewer.mesh(qvx::MeshGeometry{vertices, faces, {}, {}}, ocean);
  if (!globe) return fail(globe.error().message());
  qvx::Style by_latitude;
  by_latitude.size = 0.04f;
  by_latitude.name = "coastlines";
  by_latitude.scale = "latitude";
  by_latitude.label = "latitude";
  const auto coast = viewer.polylines(qvx::Geometry{coasts, latitude, {}}, offsets, by_latitude);
  if (!coast) return fail(coast.error().message());
  qvx::LabelStyle label;
  label.colour = {1.0f, 1.0f, 0.85f};
  label.size_px = 17;
  for (const City& city : kCities) {
    const std::array<double, 3> at = on_globe(city.lon, city.lat, 1.01);
    label.name = city.name;
    const auto id = viewer.label({at[0], at[1], at[2]}, city.name, label);
    if (!id) return fail(id.error().message());
  }
  qvx::Camera camera;
  camera.eye = {0, 0, kEye};
  camera.target = {0, 0, 0};
  camera.near_distance = 5;
  camera.far_distance = 100;
  if (const qvx::Error e = viewer.camera(camera)) return fail(e.message());
  if (const qvx::Error e = viewer.render()) return fail(e.message());
  return 0;
}
