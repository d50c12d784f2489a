// gl_renderer.cpp: the shaders, the buffers and the draw calls.
//
// Sections:
//   1. Shaders: the prelude every program opens with, then each program
//   2. Program and buffer helpers
//   3. The unit arrow
//   4. GlRenderer: set-up and upload
//   5. GlRenderer: a frame, step by step

#include "server/drawing/gl_renderer.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <initializer_list>
#include <limits>
#include <numbers>
#include <span>
#include <string>
#include <utility>

#include "server/drawing/gl_api.h"
#include "server/drawing/overlay_text.h"

namespace {

// ---------------------------------------------------------------------------
// 1. Shaders. Eye space looks down -z. Every program is compiled as the
// prelude followed by its own source: the version, and the uniform block
// `Frame` of what is the same for every draw call of a frame (FrameBlock
// below, in std140 layout): u_view (world, relative to the draw list's
// origin, to eye), u_projection, u_background, u_viewport (pixels),
// u_focal (pixels per unit at depth 1), u_near and u_far (the clip
// planes), u_cue_near (the depth at which the depth cue starts, 0 for no
// cue) and u_ids (the ids mode: flat, unlit); depth_cued() and
// kEdgeMargin. The fragment shaders of shapes (lines, markers, arrows, and
// whatever else smooths its edges) put kEdgePrelude between the prelude
// and their own source: the shares of a pixel an edge, a band or a disc
// covers, and how a fragment is kept by its share.

constexpr const char* kPrelude = R"(#version 330 core
layout(std140) uniform Frame {
  mat4 u_view;
  mat4 u_projection;
  vec4 u_background;
  vec2 u_viewport;
  float u_focal;
  float u_near;
  float u_far;
  float u_cue_near;
  int u_ids;
};
const float kDepthCueFloor = DEPTH_CUE_FLOOR;
// A lit colour seen at eye depth `depth`, faded towards the background by
// the square of the nearest drawn depth over its own.
vec3 depth_cued(vec3 colour, float depth) {
  if (u_cue_near <= 0.0) return colour;
  float near_over = u_cue_near / max(depth, u_cue_near);
  return mix(u_background.rgb, colour,
             max(kDepthCueFloor, near_over * near_over));
}
// How far past a shape the quad it is drawn on reaches, for its smooth
// edges (kEdgePrelude): a pixel whose centre lies farther than half its
// diagonal from a shape has none of it.
const float kEdgeMargin = 0.75;
)";

// What the fragment shaders of shapes with smooth edges add to the
// prelude (a shader that includes it writes gl_FragDepth through
// kept_in_pass(), which it must call on every path that keeps a fragment).
constexpr const char* kEdgePrelude = R"(
// Smooth edges. A shape's fragment shader finds the share of its pixel
// that the shape covers and keeps the fragment by it. A pixel the shape
// covers whole is opaque and written into the depth buffer at its depth; one it covers in
// part is blended by its share and given the far plane's depth, so that
// it shows over the background and other edges only, never hides what is
// drawn later behind it (which replaces it), and no edge keeps the
// background between two crossing lines. Lines draw both in one pass
// (kPassAll), as they are many. Markers and arrows, which sit on lines,
// draw the pixels they cover whole (kPassCore) and then their edges
// (kPassEdge) at their own depth, blended over whatever lies behind them,
// not written into the depth buffer (arrows over a quad round each, as
// their mesh holds only their inside). In the ids mode a fragment is kept
// where the shape covers at least half of its pixel, flat and opaque.
const int kPassAll = 0;
const int kPassCore = 1;
const int kPassEdge = 2;
uniform int u_pass;
// Whether this draw keeps a fragment of that share; sets its depth.
bool kept_in_pass(float coverage) {
  gl_FragDepth = gl_FragCoord.z;
  if (u_ids != 0) return coverage >= 0.5;
  if (coverage <= 0.0) return false;
  if (coverage < 1.0) {
    if (u_pass == kPassAll) gl_FragDepth = 1.0;
    return u_pass != kPassCore;
  }
  return u_pass != kPassEdge;
}
// The share of the pixel (the unit square about gl_FragCoord) on the inner
// side of a straight edge `d` pixels from its centre (d > 0: the centre is
// inside), `normal` (unit) pointing out: the square's extent along the
// normal is a trapezoid, whose integral this is, so the share is exact for
// a straight edge and close for a curve a pixel or more in radius.
// edge_share() takes the normal's smaller and larger part (abs), which
// stay the same when the normal turns by a right angle.
float edge_share(float d, float lo, float hi) {
  float q = 0.5 * (lo + hi) - abs(d);  // how deep the edge cuts the square
  float cut = q <= 0.0 ? 0.0
            : q < lo   ? q * q / (2.0 * lo * hi)
                       : (q - 0.5 * lo) / hi;
  return d >= 0.0 ? 1.0 - cut : cut;
}
float edge_coverage(float d, vec2 normal) {
  vec2 m = abs(normal);
  return edge_share(d, min(m.x, m.y), max(m.x, m.y));
}
// The share of the pixel within `radius` of a point or a line whose
// nearest point lies `distance` away, the edge's normal's parts `lo` and
// `hi`: the near edge's share less what lies past the far one (nothing
// from a radius of half a pixel's diagonal up).
float band_share(float radius, float distance, float lo, float hi) {
  float near_edge = edge_share(radius - distance, lo, hi);
  if (radius >= 0.7072) return near_edge;
  return clamp(near_edge - (1.0 - edge_share(radius + distance, lo, hi)),
               0.0, 1.0);
}
float band_coverage(float radius, float distance, vec2 normal) {
  vec2 m = abs(normal);
  return band_share(radius, distance, min(m.x, m.y), max(m.x, m.y));
}
// The fragment's colour with its share as the blend's weight.
vec4 with_coverage(vec3 colour, float coverage) {
  return vec4(colour, u_ids == 0 ? coverage : 1.0);
}
)";

// std140: each member at the offset its GLSL twin has.
struct FrameBlock {
  float view[16];
  float projection[16];
  float background[4];
  float viewport[2];
  float focal;
  float near_plane;
  float far_plane;
  float cue_near;
  std::int32_t ids;
  float padding;
};
static_assert(offsetof(FrameBlock, projection) == 64);
static_assert(offsetof(FrameBlock, background) == 128);
static_assert(offsetof(FrameBlock, viewport) == 144);
static_assert(offsetof(FrameBlock, focal) == 152);
static_assert(offsetof(FrameBlock, cue_near) == 164);
static_assert(offsetof(FrameBlock, ids) == 168);
static_assert(sizeof(FrameBlock) == 176);
// The line program reads segments as two texels of four 32-bit words.
static_assert(offsetof(Segment, b) == 12);
static_assert(offsetof(Segment, colour_a) == 24);
static_assert(offsetof(Segment, colour_b) == 28);
static_assert(sizeof(Segment) == 32);

// Lines are drawn without instancing (a software rasteriser runs its
// vertex work once per instance, and a large scene has a million
// segments): each segment's four corners are four vertices that carry the
// whole segment, gl_VertexID & 3 says which corner (x = c & 1: 0 at a, 1
// at b; side y = -1 for 0 and 1, 1 for 2 and 3), and the indices make the
// two triangles a strip of the four gives, 0 1 2 and 2 1 3. Each vertex
// also reads the segments before and after its own in the buffer
// (draw_lines()): where one of them is chained to it (shares the end) and
// all three points lie in front of the near plane, the two meet at a
// joint, and the line's pixels there are covered by the nearer of the two
// and, where they are covered in part, drawn by one of them only: the one
// on its side of the line through the joint square to the mean of their
// directions (the quads end there, half a pixel on). Both
// find that line from the same three points by the same function, so
// every pixel falls to exactly one side: no edge pixel of a polyline is
// blended twice.
constexpr const char* kLineVertex = R"(
layout(location = 1) in vec3 a_a;
layout(location = 2) in vec3 a_b;
layout(location = 3) in vec4 a_colour_a;
layout(location = 4) in vec4 a_colour_b;
layout(location = 5) in vec3 a_before_a;  // the segment before it
layout(location = 6) in vec3 a_before_b;
layout(location = 7) in vec3 a_after_a;   // and the one after it
layout(location = 8) in vec3 a_after_b;
uniform float u_width;
uniform float u_min_pixels;
out vec4 v_colour;
out float v_depth;
flat out vec2 v_a;
flat out vec2 v_b;
flat out float v_radius;
// A joint: the neighbour's far end (xy, pixels) and the normal of the line
// that parts the two (zw, towards b); zw 0 where there is no joint.
flat out vec4 v_joint_a;
flat out vec4 v_joint_b;
// The smaller and larger part of the segment's direction: a line's edge
// along its side and across its end has a normal of these parts, and its
// round caps and joints are drawn as if they had (edge_share()).
flat out vec2 v_slant;
vec2 screen_of(vec4 eye) {
  vec4 c = u_projection * eye;
  return (c.xy / c.w * 0.5 + 0.5) * u_viewport;
}
// The normal of the line that parts the segments before -> at and
// at -> after at `at`; 0 when either has no length on the screen or they
// turn back on each other.
vec2 joint_normal(vec2 before, vec2 at, vec2 after) {
  vec2 d1 = at - before;
  vec2 d2 = after - at;
  float l1 = length(d1);
  float l2 = length(d2);
  if (l1 < 1e-3 || l2 < 1e-3) return vec2(0.0);
  vec2 sum = d1 / l1 + d2 / l2;
  float l = length(sum);
  return l < 0.1 ? vec2(0.0) : sum / l;
}
void main() {
  int corner = gl_VertexID & 3;
  vec2 a_corner = vec2(float(corner & 1), corner >= 2 ? 1.0 : -1.0);
  vec4 ea = u_view * vec4(a_a, 1.0);
  vec4 eb = u_view * vec4(a_b, 1.0);
  // The part in front of the near plane, a little inside it so that the
  // clipped end is not clipped again.
  float near = u_near * 1.0001;
  float da = -ea.z;
  float db = -eb.z;
  if (da < near && db < near) {
    gl_Position = vec4(2.0, 2.0, 2.0, 1.0);  // outside: nothing drawn
    return;
  }
  bool whole = da >= near && db >= near;
  if (da < near) ea = mix(ea, eb, (near - da) / (db - da));
  if (db < near) eb = mix(eb, ea, (near - db) / (da - db));
  da = -ea.z;
  db = -eb.z;
  vec2 sa = screen_of(ea);
  vec2 sb = screen_of(eb);
  float wa = max(u_min_pixels, u_width * u_focal / da);
  float wb = max(u_min_pixels, u_width * u_focal / db);
  float radius = 0.5 * max(wa, wb);
  // Into the depth buffer as deep as the tube's back (the pixels' radius
  // at each end's depth, in scene units), short of the far plane: what
  // sits on the line's points is drawn over it.
  vec4 ba = ea;
  vec4 bb = eb;
  ba.z = max(ea.z - radius * da / u_focal, min(ea.z, -u_far * 0.99999));
  bb.z = max(eb.z - radius * db / u_focal, min(eb.z, -u_far * 0.99999));
  vec4 za = u_projection * ba;
  vec4 zb = u_projection * bb;
  vec2 d = sb - sa;
  float len = length(d);
  vec2 along = len > 1e-6 ? d / len : vec2(1.0, 0.0);
  vec2 side = vec2(-along.y, along.x);
  float reach = radius + kEdgeMargin;
  v_joint_a = vec4(0.0);
  v_joint_b = vec4(0.0);
  if (whole) {
    vec4 e_before = u_view * vec4(a_before_a, 1.0);
    if (a_before_b == a_a && a_before_a != a_a && -e_before.z >= near) {
      vec2 s = screen_of(e_before);
      v_joint_a = vec4(s, joint_normal(s, sa, sb));
    }
    vec4 e_after = u_view * vec4(a_after_b, 1.0);
    if (a_after_a == a_b && a_after_b != a_b && -e_after.z >= near) {
      vec2 s = screen_of(e_after);
      v_joint_b = vec4(s, joint_normal(sa, sb, s));
    }
  }
  // Past an end the quad reaches as far as the line's pixels there are
  // this segment's: at a joint, to the parting line (as far out as the
  // turn tilts it at the quad's side) and half a pixel more; elsewhere
  // round its cap.
  float past_a = reach;
  float past_b = reach;
  if (v_joint_a.zw != vec2(0.0)) {
    float c = dot(v_joint_a.zw, along);
    if (c > 0.3) past_a = min(reach, reach * sqrt(1.0 - c * c) / c + 0.5);
  }
  if (v_joint_b.zw != vec2(0.0)) {
    float c = dot(v_joint_b.zw, along);
    if (c > 0.3) past_b = min(reach, reach * sqrt(1.0 - c * c) / c + 0.5);
  }
  vec2 p = mix(sa - along * past_a, sb + along * past_b, a_corner.x) +
           a_corner.y * side * reach;
  float z = mix(za.z / za.w, zb.z / zb.w, a_corner.x);
  gl_Position = vec4(p / u_viewport * 2.0 - 1.0, z, 1.0);
  v_colour = mix(a_colour_a, a_colour_b, a_corner.x);
  v_depth = mix(da, db, a_corner.x);
  v_a = sa;
  v_b = sb;
  v_radius = radius;
  vec2 m = abs(along);
  v_slant = vec2(min(m.x, m.y), max(m.x, m.y));
}
)";

// In the ids mode both colours of a segment are its object's id colour.
constexpr const char* kLineFragment = R"(
in vec4 v_colour;
in float v_depth;
flat in vec2 v_a;
flat in vec2 v_b;
flat in float v_radius;
flat in vec4 v_joint_a;
flat in vec4 v_joint_b;
flat in vec2 v_slant;
uniform int u_flat;  // unlit, as the ground grid is
out vec4 f_colour;
// How far p lies from the segment a b.
float segment_distance(vec2 p, vec2 a, vec2 b) {
  vec2 d = b - a;
  float dd = dot(d, d);
  float t = dd > 0.0 ? clamp(dot(p - a, d) / dd, 0.0, 1.0) : 0.0;
  return length(p - (a + t * d));
}
void main() {
  vec2 p = gl_FragCoord.xy;
  vec2 d = v_b - v_a;
  float dd = dot(d, d);
  float along = dd > 0.0 ? dot(p - v_a, d) / dd : 0.0;  // 0 at a, 1 at b
  float distance = length(p - (v_a + clamp(along, 0.0, 1.0) * d));
  bool joint_a = v_joint_a.zw != vec2(0.0);
  bool joint_b = v_joint_b.zw != vec2(0.0);
  // Covered by the line, not by this segment alone: at a joint the nearer
  // of the two segments counts. Only past the joint's end of this segment
  // can the other be the nearer: alongside it, on its side of the parting
  // line (the pixels it draws in part), it is the nearer by that line's
  // making, and a pixel on the other side that it finds covered in part
  // is the other's to draw.
  if (joint_a && along < 0.0) {
    distance = min(distance, segment_distance(p, v_joint_a.xy, v_a));
  }
  if (joint_b && along > 1.0) {
    distance = min(distance, segment_distance(p, v_b, v_joint_b.xy));
  }
  // Half a pixel's diagonal inside the edge a pixel is covered whole.
  float coverage = distance <= v_radius - 0.7072 ? 1.0
                 : band_share(v_radius, distance, v_slant.x, v_slant.y);
  if (!kept_in_pass(coverage)) discard;
  if (coverage < 1.0 && u_ids == 0) {
    if (joint_a && dot(p - v_a, v_joint_a.zw) < 0.0) discard;
    if (joint_b && dot(p - v_b, v_joint_b.zw) >= 0.0) discard;
  }
  if (u_ids != 0) {
    f_colour = v_colour;
    return;
  }
  // Shaded as a tube seen from the side: full colour along its middle.
  float r = min(distance / v_radius, 1.0);
  float shade = u_flat != 0 ? 1.0 : 0.6 + 0.4 * sqrt(max(0.0, 1.0 - r * r));
  f_colour = with_coverage(depth_cued(v_colour.rgb * shade, v_depth), coverage);
}
)";

constexpr const char* kMarkerVertex = R"(
layout(location = 0) in vec2 a_corner;  // -1 ... 1 both ways
layout(location = 1) in vec3 a_centre;
layout(location = 2) in vec4 a_colour;
uniform float u_width;
uniform float u_min_pixels;
out vec4 v_colour;
out float v_depth;
flat out vec2 v_centre;  // pixels
flat out float v_radius;
void main() {
  vec4 e = u_view * vec4(a_centre, 1.0);
  if (-e.z < u_near) {
    gl_Position = vec4(2.0, 2.0, 2.0, 1.0);
    return;
  }
  vec4 c = u_projection * e;
  float radius = 0.5 * max(u_min_pixels, u_width * u_focal / -e.z);
  vec2 offset = a_corner * (radius + kEdgeMargin) / u_viewport * 2.0;
  gl_Position = vec4(c.xy + offset * c.w, c.z, c.w);
  v_colour = a_colour;
  v_depth = -e.z;
  v_centre = (c.xy / c.w * 0.5 + 0.5) * u_viewport;
  v_radius = radius;
}
)";

constexpr const char* kMarkerFragment = R"(
in vec4 v_colour;
in float v_depth;
flat in vec2 v_centre;
flat in float v_radius;
uniform vec4 u_id_colour;
out vec4 f_colour;
void main() {
  vec2 off = gl_FragCoord.xy - v_centre;
  float distance = length(off);
  vec2 normal = distance > 1e-6 ? off / distance : vec2(0.0, 1.0);
  float coverage = band_coverage(v_radius, distance, normal);
  if (!kept_in_pass(coverage)) discard;
  if (u_ids != 0) {
    f_colour = u_id_colour;
    return;
  }
  // A sphere lit from the eye: full colour in the middle.
  float r = min(distance / v_radius, 1.0);
  float nz = sqrt(max(0.0, 1.0 - r * r));
  f_colour = with_coverage(
      depth_cued(v_colour.rgb * (0.35 + 0.65 * nz), v_depth), coverage);
}
)";

// Arrows. Each is a shaft (a cylinder of radius kShaftRadius of its
// length, capped) and a head (a cone of radius kHeadRadius, the last
// kHeadLength of it). Its outline on the screen is worked out for every
// fragment from three points and three radii in pixels (kArrowOutline):
// seen from the eye, a disc of the arrow is an ellipse, shortened along
// the arrow's direction on the screen by `facing`, the cosine between the
// arrow and the line of sight; stretching that direction by 1 / facing
// makes the ellipses circles, the shaft the hull of two circles and the
// head the hull of a circle and the tip, whose distances are exact; the
// stretch is taken back to first order (the distance over the length of
// its gradient), which is exact where it matters, within a pixel of the
// outline. The core pass draws the arrow's mesh (its polygons drawn round
// the circles, so that the mesh holds the whole outline), shaded as
// before, keeping its fragments inside the outline; the edge pass draws a
// quad round the arrow for the pixels its outline crosses.
constexpr const char* kArrowOutlineVertex = R"(
const float kShaftRadius = SHAFT_RADIUS;
const float kHeadRadius = HEAD_RADIUS;
const float kHeadLength = HEAD_LENGTH;
flat out vec2 v_base;  // pixels: where the shaft starts,
flat out vec2 v_head;  // where the head starts,
flat out vec2 v_tip;   // and the tip
flat out vec3 v_radii;  // pixels: the shaft at its base, at the head; the head
flat out float v_facing;
vec2 screen_of(vec4 eye) {
  vec4 c = u_projection * eye;
  return (c.xy / c.w * 0.5 + 0.5) * u_viewport;
}
void put_outline(vec3 base, vec3 vector, out vec4 base_eye, out vec4 tip_eye) {
  float len = length(vector);
  base_eye = u_view * vec4(base, 1.0);
  vec4 head_eye = u_view * vec4(base + vector * (1.0 - kHeadLength), 1.0);
  tip_eye = u_view * vec4(base + vector, 1.0);
  v_base = screen_of(base_eye);
  v_head = screen_of(head_eye);
  v_tip = screen_of(tip_eye);
  float at_base = len * u_focal / max(-base_eye.z, u_near);
  float at_head = len * u_focal / max(-head_eye.z, u_near);
  v_radii = vec3(kShaftRadius * at_base, kShaftRadius * at_head,
                 kHeadRadius * at_head);
  vec3 direction = mat3(u_view) * vector / len;
  v_facing = max(abs(dot(direction, normalize(head_eye.xyz))), 0.01);
}
)";

constexpr const char* kArrowOutlineFragment = R"(
flat in vec2 v_base;
flat in vec2 v_head;
flat in vec2 v_tip;
flat in vec3 v_radii;
flat in float v_facing;
// The hull of the circles about (0, 0) of radius r1 and (0, h) of radius
// r2 (h >= 0): the signed distance of p (< 0 inside) and its gradient.
vec3 hull_of_circles(vec2 p, float r1, float r2, float h) {
  float side = p.x < 0.0 ? -1.0 : 1.0;
  p.x = abs(p.x);
  vec2 to2 = p - vec2(0.0, h);
  if (h <= abs(r1 - r2)) {  // one circle holds the other
    vec2 q = r1 >= r2 ? p : to2;
    float l = length(q);
    vec2 n = l > 1e-6 ? q / l : vec2(0.0, 1.0);
    return vec3(l - max(r1, r2), side * n.x, n.y);
  }
  float b = (r1 - r2) / h;
  float a = sqrt(1.0 - b * b);
  float k = dot(p, vec2(-b, a));
  if (k < 0.0 || k > a * h) {
    vec2 q = k < 0.0 ? p : to2;
    float l = length(q);
    vec2 n = l > 1e-6 ? q / l : vec2(0.0, 1.0);
    return vec3(l - (k < 0.0 ? r1 : r2), side * n.x, n.y);
  }
  return vec3(dot(p, vec2(a, b)) - r1, side * a, b);
}
// The distance in pixels of a stretched-frame distance and gradient, and
// the outline's normal on the screen.
vec3 unstretched(vec3 g, vec2 across, vec2 along) {
  vec2 grad = vec2(g.y, g.z / v_facing);
  float l = max(length(grad), 1e-6);
  vec2 n = grad / l;
  return vec3(g.x / l, n.x * across + n.y * along);
}
// How much of the pixel the arrow covers, and in `rim` how nearly its
// outline there faces the eye (1 at a disc seen flat on, 0 along a side).
float arrow_coverage(vec2 p, out float rim) {
  vec2 d = v_tip - v_base;
  float l = length(d);
  vec2 along = l > 1e-4 ? d / l : vec2(0.0, 1.0);
  vec2 across = vec2(along.y, -along.x);
  vec2 q = p - v_base;
  vec2 s = vec2(dot(q, across), dot(q, along) / v_facing);
  float head_at = max(dot(v_head - v_base, along), 0.0) / v_facing;
  float tip_at = l / v_facing;
  vec3 shaft = hull_of_circles(s, v_radii.x, v_radii.y, head_at);
  vec3 head = hull_of_circles(s - vec2(0.0, head_at), v_radii.z, 0.0,
                              max(tip_at - head_at, 0.0));
  // The union: the nearer outline on the screen, not in the stretch.
  vec3 shaft_outline = unstretched(shaft, across, along);
  vec3 head_outline = unstretched(head, across, along);
  bool by_shaft = shaft_outline.x < head_outline.x;
  vec3 outline = by_shaft ? shaft_outline : head_outline;
  rim = abs(by_shaft ? shaft.z : head.z) * v_facing;
  return edge_coverage(-outline.x, outline.yz);
}
)";

constexpr const char* kArrowVertex = R"(
layout(location = 0) in vec3 a_position;  // the unit arrow, along +z
layout(location = 1) in vec3 a_normal;
layout(location = 2) in vec3 a_base;
layout(location = 3) in vec3 a_vector;
layout(location = 4) in vec4 a_colour;
out vec4 v_colour;
out vec3 v_normal;
out vec3 v_eye;
void main() {
  float len = length(a_vector);
  vec3 w = a_vector / len;
  vec3 helper = abs(w.z) < 0.9 ? vec3(0.0, 0.0, 1.0) : vec3(1.0, 0.0, 0.0);
  vec3 u = normalize(cross(helper, w));
  vec3 v = cross(w, u);
  mat3 basis = mat3(u, v, w);
  vec3 world = a_base + basis * a_position * len;
  vec4 e = u_view * vec4(world, 1.0);
  gl_Position = u_projection * e;
  v_normal = mat3(u_view) * (basis * a_normal);
  v_eye = e.xyz;
  v_colour = a_colour;
  vec4 base_eye;
  vec4 tip_eye;
  put_outline(a_base, a_vector, base_eye, tip_eye);
}
)";

constexpr const char* kArrowFragment = R"(
in vec4 v_colour;
in vec3 v_normal;
in vec3 v_eye;
uniform vec4 u_id_colour;
out vec4 f_colour;
void main() {
  float rim;
  float coverage = arrow_coverage(gl_FragCoord.xy, rim);
  if (!kept_in_pass(coverage)) discard;
  if (u_ids != 0) {
    f_colour = u_id_colour;
    return;
  }
  vec3 n = normalize(v_normal);
  vec3 to_eye = normalize(-v_eye);
  float lambert = abs(dot(n, to_eye));
  f_colour = with_coverage(
      depth_cued(v_colour.rgb * (0.35 + 0.65 * lambert), -v_eye.z), coverage);
}
)";

// The edge pass of arrows: a quad round each arrow's outline, as deep as
// the arrow's nearest point at each end (its head's radius nearer than
// the base and the tip), so that what lies in front of the arrow hides its
// edge as it hides the arrow.
constexpr const char* kArrowEdgeVertex = R"(
layout(location = 0) in vec2 a_corner;  // -1 ... 1 both ways
layout(location = 2) in vec3 a_base;
layout(location = 3) in vec3 a_vector;
layout(location = 4) in vec4 a_colour;
out vec4 v_colour;
out float v_depth;
void main() {
  vec4 base_eye;
  vec4 tip_eye;
  put_outline(a_base, a_vector, base_eye, tip_eye);
  float near = u_near * 1.0001;
  float thick = kHeadRadius * length(a_vector);
  float depth = mix(-base_eye.z, -tip_eye.z, a_corner.y * 0.5 + 0.5) - thick;
  if (-base_eye.z < near || -tip_eye.z < near) {
    gl_Position = vec4(2.0, 2.0, 2.0, 1.0);  // cut by the near plane: no edge
    return;
  }
  depth = max(depth, near);
  vec2 d = v_tip - v_base;
  float l = length(d);
  vec2 along = l > 1e-4 ? d / l : vec2(0.0, 1.0);
  vec2 across = vec2(along.y, -along.x);
  float reach = max(v_radii.x, v_radii.z) + kEdgeMargin;
  vec2 p = (a_corner.y < 0.0 ? v_base - along * reach : v_tip + along * reach) +
           across * a_corner.x * reach;
  vec4 clip = u_projection * vec4(0.0, 0.0, -depth, 1.0);
  gl_Position = vec4(p / u_viewport * 2.0 - 1.0, clip.z / clip.w, 1.0);
  v_colour = a_colour;
  v_depth = depth;
}
)";

constexpr const char* kArrowEdgeFragment = R"(
in vec4 v_colour;
in float v_depth;
out vec4 f_colour;
void main() {
  float rim;
  float coverage = arrow_coverage(gl_FragCoord.xy, rim);
  if (!kept_in_pass(coverage)) discard;
  // Lit as the mesh is just inside its outline: a side there turns nearly
  // away from the eye (a quarter lit, as a pixel's width into a shaft of a
  // few pixels is), a disc seen flat on faces it.
  float lambert = max(rim, 0.25);
  f_colour = with_coverage(
      depth_cued(v_colour.rgb * (0.35 + 0.65 * lambert), v_depth), coverage);
}
)";

// Flat shapes in pixels: the colour bars, their numbers, the axis triad.
// A band smooths its long sides: each vertex carries how far across the
// band it lies and the band's half width (a rectangle's half width is so
// large that it covers its pixels whole), and a pixel is covered by how
// far inside the side its centre lies (blended, over what is drawn).
constexpr const char* kFlatVertex = R"(
layout(location = 0) in vec2 a_pixel;  // from the top-left corner
layout(location = 1) in vec3 a_colour;
layout(location = 2) in vec2 a_across;  // pixels across, half width
out vec3 v_colour;
out float v_across;
flat out float v_half;
void main() {
  vec2 p = a_pixel / u_viewport * 2.0 - 1.0;
  gl_Position = vec4(p.x, -p.y, 0.0, 1.0);
  v_colour = a_colour;
  v_across = a_across.x;
  v_half = a_across.y;
}
)";

constexpr const char* kFlatFragment = R"(
in vec3 v_colour;
in float v_across;
flat in float v_half;
out vec4 f_colour;
void main() {
  f_colour = vec4(v_colour, clamp(v_half + 0.5 - abs(v_across), 0.0, 1.0));
}
)";

// ---------------------------------------------------------------------------
// 2. Program and buffer helpers

// `text` with each mark replaced by its value, as GLSL reads a float.
std::string with_values(
    std::string text,
    std::initializer_list<std::pair<const char*, float>> values) {
  for (const auto& [mark, value] : values) {
    char digits[32];
    std::snprintf(digits, sizeof digits, "%.6f", value);
    const std::string name = mark;
    for (std::size_t at; (at = text.find(name)) != std::string::npos;) {
      text.replace(at, name.size(), digits);
    }
  }
  return text;
}

// The prelude of vertex shaders; fragment shaders add kEdgePrelude.
std::string prelude() {
  return with_values(kPrelude, {{"DEPTH_CUE_FLOOR", kDepthCueFloor}});
}

bool compile(GLenum type, const std::string& head, const char* body,
             GLuint* shader, std::string* error) {
  *shader = glCreateShader(type);
  const char* sources[] = {head.c_str(), body};
  glShaderSource(*shader, 2, sources, nullptr);
  glCompileShader(*shader);
  GLint ok = 0;
  glGetShaderiv(*shader, GL_COMPILE_STATUS, &ok);
  if (ok) return true;
  char log[2048] = {};
  glGetShaderInfoLog(*shader, sizeof log, nullptr, log);
  *error = std::string("a shader did not compile: ") + log;
  glDeleteShader(*shader);
  *shader = 0;
  return false;
}

// A program of the vertex and fragment shaders, each its head (the
// prelude and what else it shares with others) followed by its own source;
// `geometry`, when not null, a geometry shader after the vertex head.
GLuint link(const std::string& vertex_head, const char* vertex,
            const std::string& fragment_head, const char* fragment,
            std::string* error, const char* geometry = nullptr) {
  GLuint vs = 0;
  GLuint gs = 0;
  GLuint fs = 0;
  if (!compile(GL_VERTEX_SHADER, vertex_head, vertex, &vs, error)) return 0;
  if (geometry != nullptr &&
      !compile(GL_GEOMETRY_SHADER, vertex_head, geometry, &gs, error)) {
    glDeleteShader(vs);
    return 0;
  }
  if (!compile(GL_FRAGMENT_SHADER, fragment_head, fragment, &fs, error)) {
    glDeleteShader(vs);
    if (gs != 0) glDeleteShader(gs);
    return 0;
  }
  const GLuint program = glCreateProgram();
  glAttachShader(program, vs);
  if (gs != 0) glAttachShader(program, gs);
  glAttachShader(program, fs);
  glLinkProgram(program);
  glDeleteShader(vs);
  if (gs != 0) glDeleteShader(gs);
  glDeleteShader(fs);
  GLint ok = 0;
  glGetProgramiv(program, GL_LINK_STATUS, &ok);
  if (ok) {
    // Every program reads the frame's block from binding 0.
    glUniformBlockBinding(program, glGetUniformBlockIndex(program, "Frame"), 0);
    return program;
  }
  char log[2048] = {};
  glGetProgramInfoLog(program, sizeof log, nullptr, log);
  *error = std::string("a shader program did not link: ") + log;
  glDeleteProgram(program);
  return 0;
}

void set_float_attribute(GLuint index, GLint size, GLsizei stride,
                         std::size_t offset, GLuint divisor) {
  glEnableVertexAttribArray(index);
  glVertexAttribPointer(index, size, GL_FLOAT, GL_FALSE, stride,
                        reinterpret_cast<const void*>(offset));
  glVertexAttribDivisor(index, divisor);
}

void set_colour_attribute(GLuint index, GLsizei stride, std::size_t offset,
                          GLuint divisor = 1) {
  glEnableVertexAttribArray(index);
  glVertexAttribPointer(index, 4, GL_UNSIGNED_BYTE, GL_TRUE, stride,
                        reinterpret_cast<const void*>(offset));
  glVertexAttribDivisor(index, divisor);
}

// The line program's attributes from the bound buffer of segments, each
// four times, between four of a segment before and four after (kLineVertex:
// vertex k's segment is element k + 4, the one before it k, after it k + 8).
void set_segment_attributes() {
  constexpr std::size_t kOwn = 4 * sizeof(Segment);
  constexpr std::size_t kAfter = 8 * sizeof(Segment);
  set_float_attribute(1, 3, sizeof(Segment), kOwn + offsetof(Segment, a), 0);
  set_float_attribute(2, 3, sizeof(Segment), kOwn + offsetof(Segment, b), 0);
  set_colour_attribute(3, sizeof(Segment), kOwn + offsetof(Segment, colour_a), 0);
  set_colour_attribute(4, sizeof(Segment), kOwn + offsetof(Segment, colour_b), 0);
  set_float_attribute(5, 3, sizeof(Segment), offsetof(Segment, a), 0);
  set_float_attribute(6, 3, sizeof(Segment), offsetof(Segment, b), 0);
  set_float_attribute(7, 3, sizeof(Segment), kAfter + offsetof(Segment, a), 0);
  set_float_attribute(8, 3, sizeof(Segment), kAfter + offsetof(Segment, b), 0);
}

template <typename T>
void fill_buffer(GLuint buffer, const std::vector<T>& items, GLenum usage,
                 GLenum target = GL_ARRAY_BUFFER) {
  glBindBuffer(target, buffer);
  glBufferData(target, static_cast<GLsizeiptr>(items.size() * sizeof(T)),
               items.data(), usage);
}

glm::vec4 colour_of(Rgb c) {
  return {c.r / 255.0f, c.g / 255.0f, c.b / 255.0f, 1.0f};
}

void set_id_colour(GLuint program, std::size_t index) {
  const glm::vec4 id = colour_of(id_colour(index));
  glUniform4f(glGetUniformLocation(program, "u_id_colour"), id.r, id.g, id.b,
              1.0f);
}

// ---------------------------------------------------------------------------
// 3. The unit arrow: along +z from 0 to 1, a shaft and a cone of `sides`
// sides, each side with its normal, closed at the shaft's base. Full
// frames draw 16 sides, light ones 6. The polygons lie round the circles
// of the radii (their corners 1 / cos(pi / sides) out), so that the mesh
// holds the whole round outline the shaders cut it to (kArrowOutlineVertex).

constexpr int kArrowSides[2] = {16, 6};  // by FrameForm
constexpr float kShaftRadius = 0.05f;
constexpr float kHeadRadius = 0.14f;
constexpr float kHeadLength = 0.32f;

std::vector<float> unit_arrow(int sides) {
  std::vector<float> v;  // x y z, nx ny nz
  auto put = [&v](glm::vec3 p, glm::vec3 n) {
    v.insert(v.end(), {p.x, p.y, p.z, n.x, n.y, n.z});
  };
  const float shaft_top = 1.0f - kHeadLength;
  // The cone's side normal leans forward by the slope of its side.
  const float slope = kHeadRadius / kHeadLength;
  const float round =
      1.0f / std::cos(std::numbers::pi_v<float> / static_cast<float>(sides));
  for (int i = 0; i < sides; ++i) {
    const float a0 = 2.0f * std::numbers::pi_v<float> *
                     static_cast<float>(i) / static_cast<float>(sides);
    const float a1 = 2.0f * std::numbers::pi_v<float> *
                     static_cast<float>(i + 1) / static_cast<float>(sides);
    const glm::vec3 d0(std::cos(a0), std::sin(a0), 0.0f);
    const glm::vec3 d1(std::cos(a1), std::sin(a1), 0.0f);
    const glm::vec3 r0 = d0 * round;
    const glm::vec3 r1 = d1 * round;
    // Shaft side.
    const glm::vec3 s00 = r0 * kShaftRadius;
    const glm::vec3 s10 = r1 * kShaftRadius;
    const glm::vec3 top(0.0f, 0.0f, shaft_top);
    put(s00, d0);
    put(s10, d1);
    put(s10 + top, d1);
    put(s00, d0);
    put(s10 + top, d1);
    put(s00 + top, d0);
    // The shaft's base.
    const glm::vec3 down(0.0f, 0.0f, -1.0f);
    put(glm::vec3(0.0f), down);
    put(s10, down);
    put(s00, down);
    // The head's underside, a ring from the shaft to the head's rim.
    put(r0 * kShaftRadius + top, down);
    put(r1 * kHeadRadius + top, down);
    put(r0 * kHeadRadius + top, down);
    put(r0 * kShaftRadius + top, down);
    put(r1 * kShaftRadius + top, down);
    put(r1 * kHeadRadius + top, down);
    // The cone.
    const glm::vec3 n0 = glm::normalize(d0 + glm::vec3(0, 0, slope));
    const glm::vec3 n1 = glm::normalize(d1 + glm::vec3(0, 0, slope));
    put(r0 * kHeadRadius + top, n0);
    put(r1 * kHeadRadius + top, n1);
    put(glm::vec3(0.0f, 0.0f, 1.0f), glm::normalize(n0 + n1));
  }
  return v;
}

// The depth cue looks for the nearest drawn depth among at most this many
// of the drawn positions (every k-th), each frame.
constexpr std::size_t kDepthSamples = 65536;
// The segments read at a time while they are sampled.
constexpr std::size_t kDepthStretch = 1024;

// Every k-th of the positions, in the order segments, markers, arrows per
// object, counted before any is kept: no copy of them all.
std::vector<glm::vec3> depth_samples(const DrawList& list) {
  std::size_t count = 0;
  for (const ObjectDraw& object : list.objects) {
    count += 2 * object.segments + object.markers.size() +
             2 * object.arrows.size();
  }
  const std::size_t k =
      count <= kDepthSamples ? 1 : (count + kDepthSamples - 1) / kDepthSamples;
  std::vector<glm::vec3> some;
  some.reserve((count + k - 1) / k);
  std::size_t at = 0;
  const auto put = [&](const glm::vec3& p) {
    if (at++ % k == 0) some.push_back(p);
  };
  std::vector<Segment> stretch(kDepthStretch);
  for (const ObjectDraw& object : list.objects) {
    LineSegments segments(list, object);
    for (std::size_t n; (n = segments.next(stretch.data(), stretch.size())) != 0;) {
      for (std::size_t i = 0; i < n; ++i) {
        put(stretch[i].a);
        put(stretch[i].b);
      }
    }
    for (const Marker& m : object.markers) put(m.centre);
    for (const Arrow& a : object.arrows) {
      put(a.base);
      put(a.base + a.vector);
    }
  }
  return some;
}

// The nearest depth of the samples in front of the near plane, at least
// near; 0 when none lies between the planes.
float nearest_depth(const std::vector<glm::vec3>& samples, const View& local) {
  const glm::dvec3 forward = glm::normalize(local.target - local.eye);
  const glm::vec3 f(forward);
  const glm::vec3 eye(local.eye);
  const float near_plane = static_cast<float>(local.near_distance);
  const float far_plane = static_cast<float>(local.far_distance);
  float nearest = std::numeric_limits<float>::infinity();
  for (const glm::vec3& p : samples) {
    const float depth = glm::dot(p - eye, f);
    if (depth >= near_plane && depth <= far_plane) nearest = std::min(nearest, depth);
  }
  return std::isfinite(nearest) ? nearest : 0.0f;
}

}  // namespace

unsigned link_frame_program(const char* vertex, const char* geometry,
                            const char* fragment, std::string* error) {
  return link(prelude(), vertex, prelude(), fragment, error, geometry);
}

unsigned link_marker_program(const char* vertex, std::string* error) {
  return link(prelude(), vertex, prelude() + kEdgePrelude, kMarkerFragment, error);
}

std::size_t join_short_segments(const Segment* segments, std::size_t count,
                                const glm::mat4& view_projection,
                                glm::vec2 viewport, float near_depth,
                                float reach_pixels,
                                std::vector<Segment>* out) {
  const std::size_t before = out->size();
  const glm::vec2 half = viewport * 0.5f;
  // Where a point lands in pixels; false when it lies nearer than near
  // (or behind the eye), where the shader's clipping must see the segment.
  auto screen = [&](const glm::vec3& p, glm::vec2* at) {
    const glm::vec4 c = view_projection * glm::vec4(p, 1.0f);
    if (!(c.w >= near_depth)) return false;
    *at = glm::vec2(c) / c.w * half;
    return true;
  };
  const float reach = reach_pixels * reach_pixels;
  auto apart = [](glm::vec2 a, glm::vec2 b) { return glm::dot(a - b, a - b); };
  std::size_t i = 0;
  while (i < count) {
    Segment joined = segments[i];
    glm::vec2 start;
    glm::vec2 end;
    if (!screen(joined.a, &start) || !screen(joined.b, &end)) {
      out->push_back(joined);
      ++i;
      continue;
    }
    std::size_t last = i;
    glm::vec2 next_end;
    while (last + 1 < count && apart(start, end) <= reach &&
           segments[last + 1].a == segments[last].b &&
           screen(segments[last + 1].b, &next_end) &&
           apart(start, next_end) <= reach) {
      ++last;
      joined.b = segments[last].b;
      joined.colour_b = segments[last].colour_b;
      end = next_end;
    }
    out->push_back(joined);
    i = last + 1;
  }
  return out->size() - before;
}

// ---------------------------------------------------------------------------
// 4. GlRenderer: set-up and upload

Rgb id_colour(std::size_t index) {
  const std::size_t n = index + 1;
  return {static_cast<std::uint8_t>(n & 0xFF),
          static_cast<std::uint8_t>((n >> 8) & 0xFF),
          static_cast<std::uint8_t>((n >> 16) & 0xFF)};
}

double grid_step(double extent) {
  if (!(extent > 0.0) || !std::isfinite(extent)) return 1.0;
  const double rough = extent / 10.0;
  const double power = std::pow(10.0, std::floor(std::log10(rough)));
  for (double m : {1.0, 2.0, 5.0, 10.0}) {
    if (m * power >= rough * (1.0 - 1e-9)) return m * power;
  }
  return 10.0 * power;
}

GlRenderer::~GlRenderer() {
  if (!ready_) return;
  for (GLuint program : programs_) glDeleteProgram(program);
  glDeleteVertexArrays(kPrograms, vertex_arrays_);
  std::vector<GLuint> buffers = {frame_block_,  corner_buffer_,
                                 arrow_meshes_[0], arrow_meshes_[1],
                                 flat_buffer_,  grid_buffer_,
                                 line_buffer_, line_index_buffer_};
  for (const Uploaded& list : lists_) {
    buffers.insert(buffers.end(), {list.marker_buffer, list.arrow_buffer});
  }
  glDeleteBuffers(static_cast<GLsizei>(buffers.size()), buffers.data());
}

bool GlRenderer::init(std::string* error) {
  const std::string head = prelude();
  const std::string fragment_head = head + kEdgePrelude;
  const std::string arrow_vertex_head =
      head + with_values(kArrowOutlineVertex, {{"SHAFT_RADIUS", kShaftRadius},
                                               {"HEAD_RADIUS", kHeadRadius},
                                               {"HEAD_LENGTH", kHeadLength}});
  const std::string arrow_fragment_head = fragment_head + kArrowOutlineFragment;
  struct Sources {
    const std::string& vertex_head;
    const char* vertex;
    const std::string& fragment_head;
    const char* fragment;
  };
  const Sources sources[kPrograms] = {
      {head, kLineVertex, fragment_head, kLineFragment},
      {head, kMarkerVertex, fragment_head, kMarkerFragment},
      {arrow_vertex_head, kArrowVertex, arrow_fragment_head, kArrowFragment},
      {arrow_vertex_head, kArrowEdgeVertex, arrow_fragment_head,
       kArrowEdgeFragment},
      {head, kFlatVertex, head, kFlatFragment}};
  for (int i = 0; i < kPrograms; ++i) {
    const Sources& s = sources[i];
    programs_[i] = link(s.vertex_head, s.vertex, s.fragment_head, s.fragment,
                        error);
    if (programs_[i] == 0) {
      for (int j = 0; j < i; ++j) glDeleteProgram(programs_[j]);
      return false;
    }
  }
  for (int i = 0; i < kPrograms; ++i) {
    pass_locations_[i] = glGetUniformLocation(programs_[i], "u_pass");
  }
  flat_location_ = glGetUniformLocation(programs_[kLines], "u_flat");
  glGenVertexArrays(kPrograms, vertex_arrays_);
  GLuint buffers[12];
  glGenBuffers(12, buffers);
  frame_block_ = buffers[0];
  corner_buffer_ = buffers[1];
  arrow_meshes_[0] = buffers[2];
  arrow_meshes_[1] = buffers[3];
  flat_buffer_ = buffers[4];
  grid_buffer_ = buffers[5];
  for (int f = 0; f < 2; ++f) {
    lists_[f].marker_buffer = buffers[6 + f * 2];
    lists_[f].arrow_buffer = buffers[7 + f * 2];
  }
  line_buffer_ = buffers[10];
  line_index_buffer_ = buffers[11];
  // The two triangles of every segment of a chunk, as kLineVertex has them.
  std::vector<GLuint> indices;
  indices.reserve(kLineChunk * 6);
  for (GLuint corner = 0; corner < kLineChunk * 4; corner += 4) {
    indices.insert(indices.end(), {corner, corner + 1, corner + 2, corner + 2,
                                   corner + 1, corner + 3});
  }
  glBindVertexArray(vertex_arrays_[kLines]);
  fill_buffer(line_index_buffer_, indices, GL_STATIC_DRAW, GL_ELEMENT_ARRAY_BUFFER);
  glBindVertexArray(0);
  glBindBuffer(GL_UNIFORM_BUFFER, frame_block_);
  glBufferData(GL_UNIFORM_BUFFER, sizeof(FrameBlock), nullptr, GL_STREAM_DRAW);
  glBindBuffer(GL_UNIFORM_BUFFER, 0);

  // Two triangle strips of four corners: lines read x as 0/1 along and y
  // as the side, markers read both as -1/1.
  const float corners[] = {0, -1, 1, -1, 0, 1, 1, 1,
                           -1, -1, 1, -1, -1, 1, 1, 1};
  glBindBuffer(GL_ARRAY_BUFFER, corner_buffer_);
  glBufferData(GL_ARRAY_BUFFER, sizeof corners, corners, GL_STATIC_DRAW);
  for (int f = 0; f < 2; ++f) {
    const std::vector<float> arrow = unit_arrow(kArrowSides[f]);
    arrow_mesh_vertices_[f] = static_cast<int>(arrow.size() / 6);
    fill_buffer(arrow_meshes_[f], arrow, GL_STATIC_DRAW);
  }
  if (!text_.init(error)) return false;
  if (!shapes_.init(error)) return false;
  ready_ = true;
  return true;
}

void GlRenderer::upload(const DrawList& list, FrameForm form) {
  if (form == FrameForm::kFull) {
    shapes_.upload(list);
    background_ = list.background;
    bars_ = list.bars;
    bounds_low_ = list.bounds_low;
    bounds_high_ = list.bounds_high;
  }
  Uploaded& out = lists_[static_cast<int>(form)];
  out.source = &list;
  out.origin = list.origin;
  out.batches.clear();
  std::vector<Marker> markers;
  std::vector<Arrow> arrows;
  for (const ObjectDraw& object : list.objects) {
    Batch batch;
    batch.index = object.index;
    batch.size = object.size;
    batch.marker_pixels = object.marker_pixels;
    batch.first_marker = markers.size();
    batch.markers = object.markers.size();
    markers.insert(markers.end(), object.markers.begin(), object.markers.end());
    batch.first_arrow = arrows.size();
    batch.arrows = object.arrows.size();
    arrows.insert(arrows.end(), object.arrows.begin(), object.arrows.end());
    out.batches.push_back(batch);
  }
  fill_buffer(out.marker_buffer, markers, GL_STATIC_DRAW);
  fill_buffer(out.arrow_buffer, arrows, GL_STATIC_DRAW);
  out.depth_samples = depth_samples(list);
  // The meshes' (uploaded with the full list) count as drawn positions too.
  const std::size_t before = out.depth_samples.size();
  shapes_.depth_samples(kDepthSamples, &out.depth_samples);
  const glm::vec3 offset(shapes_.origin() - list.origin);
  for (std::size_t i = before; i < out.depth_samples.size(); ++i) {
    out.depth_samples[i] += offset;
  }
}

// ---------------------------------------------------------------------------
// 5. GlRenderer: a frame, step by step

void GlRenderer::draw(const View& view, int width, int height, DrawMode mode,
                      FrameForm form, const DrawAids& aids) const {
  const bool ids = mode == DrawMode::kIds;
  const Uploaded& list = lists_[static_cast<int>(form)];
  glViewport(0, 0, width, height);
  const glm::vec4 clear = ids ? glm::vec4(0.0f) : colour_of(background_);
  glClearColor(clear.r, clear.g, clear.b, 1.0f);
  glClearDepth(1.0);
  glEnable(GL_DEPTH_TEST);
  glDepthFunc(GL_LEQUAL);
  glDepthMask(GL_TRUE);
  glDisable(GL_CULL_FACE);
  glDisable(GL_BLEND);
  glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);

  fill_frame_block(view, width, height, ids, list, aids);
  View local = view;
  local.eye -= list.origin;
  local.target -= list.origin;
  if (aids.grid && !ids) draw_grid(list);
  shapes_.draw_meshes(list.origin, ids);
  draw_lines(local, width, height, ids, form, list);
  draw_markers(list, ids);
  draw_arrows(list, ids, form);
  glDisable(GL_BLEND);
  glDepthMask(GL_TRUE);
  if (!ids) shapes_.draw_rims(view.eye, list.origin);
  if (!ids) shapes_.draw_labels(view, width, height, list.origin, &text_);
  if (!ids) {
    glDisable(GL_DEPTH_TEST);
    draw_bars(width, height);
    if (aids.triad) draw_triad(view, width, height);
    glEnable(GL_DEPTH_TEST);
  }
  glBindVertexArray(0);
  glUseProgram(0);
  glBindBufferBase(GL_UNIFORM_BUFFER, 0, 0);
}

// What every draw call of the frame shares. The view is of positions
// relative to the list's origin: the translation is taken in double
// precision, so that the matrix's float entries stay small.
void GlRenderer::fill_frame_block(const View& view, int width, int height,
                                  bool ids, const Uploaded& list,
                                  const DrawAids& aids) const {
  View local = view;
  local.eye -= list.origin;
  local.target -= list.origin;
  const glm::mat4 view_m(view_matrix(local));
  const glm::mat4 projection(projection_matrix(
      local, static_cast<double>(width) / static_cast<double>(height)));
  FrameBlock block{};
  std::copy(&view_m[0][0], &view_m[0][0] + 16, block.view);
  std::copy(&projection[0][0], &projection[0][0] + 16, block.projection);
  const glm::vec4 background = colour_of(background_);
  block.background[0] = background.r;
  block.background[1] = background.g;
  block.background[2] = background.b;
  block.background[3] = 1.0f;
  block.viewport[0] = static_cast<float>(width);
  block.viewport[1] = static_cast<float>(height);
  block.focal = static_cast<float>(focal_pixels(height));
  block.near_plane = static_cast<float>(view.near_distance);
  block.far_plane = static_cast<float>(view.far_distance);
  block.cue_near =
      aids.depth_cue && !ids ? nearest_depth(list.depth_samples, local) : 0.0f;
  block.ids = ids ? 1 : 0;
  glBindBuffer(GL_UNIFORM_BUFFER, frame_block_);
  glBufferData(GL_UNIFORM_BUFFER, sizeof block, &block, GL_STREAM_DRAW);
  glBindBuffer(GL_UNIFORM_BUFFER, 0);
  glBindBufferBase(GL_UNIFORM_BUFFER, 0, frame_block_);
}

// The ground under the scene: the plane of its lowest y (up is +y unless
// a camera says otherwise), a square grid over its x and z extent.
void GlRenderer::draw_grid(const Uploaded& list) const {
  if (bounds_low_.x > bounds_high_.x) return;
  const double extent = std::max({bounds_high_.x - bounds_low_.x,
                                  bounds_high_.z - bounds_low_.z,
                                  bounds_high_.y - bounds_low_.y, 1e-6});
  const double step = grid_step(extent);
  const double x0 = std::floor(bounds_low_.x / step) * step;
  const double x1 = std::ceil(bounds_high_.x / step) * step;
  const double z0 = std::floor(bounds_low_.z / step) * step;
  const double z1 = std::ceil(bounds_high_.z / step) * step;
  const double y = bounds_low_.y;
  // Drawn as lines are, a pixel wide and unlit, from a buffer of its own
  // laid out as draw_lines() lays a chunk out (no line chains to another).
  const Rgba8 colour{kGridColour.r, kGridColour.g, kGridColour.b, 255};
  std::vector<Segment> corners(4, Segment{});
  auto put = [&](double xa, double za, double xb, double zb) {
    const Segment line{glm::vec3(glm::dvec3(xa, y, za) - list.origin),
                       glm::vec3(glm::dvec3(xb, y, zb) - list.origin), colour,
                       colour};
    corners.insert(corners.end(), 4, line);
  };
  const int columns = static_cast<int>(std::lround((x1 - x0) / step));
  const int rows = static_cast<int>(std::lround((z1 - z0) / step));
  for (int i = 0; i <= columns; ++i) put(x0 + i * step, z0, x0 + i * step, z1);
  for (int j = 0; j <= rows; ++j) put(x0, z0 + j * step, x1, z0 + j * step);
  const std::size_t lines = (corners.size() - 4) / 4;
  corners.insert(corners.end(), 4, Segment{});
  const GLint width = use_sized_program(kLines, kGridPixels);
  glUniform1f(width, 0.0f);
  glUniform1i(flat_location_, 1);
  begin_pass(kLines, Pass::kAll, false);
  glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, line_index_buffer_);
  glBindBuffer(GL_ARRAY_BUFFER, grid_buffer_);
  fill_buffer(grid_buffer_, corners, GL_STREAM_DRAW);
  set_segment_attributes();
  glDrawElements(GL_TRIANGLES, static_cast<GLsizei>(lines * 6), GL_UNSIGNED_INT,
                 nullptr);
  glUniform1i(flat_location_, 0);
}

// The driver's queue: a driver keeps every draw call's state and the
// triangles it binned until the frame's work is finished. llvmpipe kept
// about 30 KB for each of the per-object draw calls of a large scene
// (2.3 GB of the server's memory for the 65,536 objects of the size limit,
// 0.6 GB for 45,515 coastline polylines); finishing the queued work every
// kDrawsPerFinish draw calls or kInstancesPerFinish instances keeps it
// bounded (docs/performance.md, "The render server at the size of real
// data"). Each finish stops the drawing thread until the rasteriser has
// caught up, so the instance bound is as large as keeps that in check: at
// 32,768 a full frame of 10^6 points took 880-950 ms on two CPUs, at
// 262,144 (four finishes for it) 670-720 ms, for about 100 MB more at the
// peak (docs/performance.md, "Frames"). That was with instanced lines;
// lines, drawn a chunk at a time, bound what the driver holds of them by
// fences instead (draw_lines()).
constexpr std::size_t kDrawsPerFinish = 512;
constexpr std::size_t kInstancesPerFinish = 262144;

void GlRenderer::bound_queue(std::size_t instances) const {
  ++queued_draws_;
  queued_instances_ += instances;
  if (queued_draws_ < kDrawsPerFinish &&
      queued_instances_ < kInstancesPerFinish) {
    return;
  }
  finish_queue();
}

void GlRenderer::finish_queue() const {
  glFinish();
  queued_draws_ = 0;
  queued_instances_ = 0;
}

// Sets the pass (kEdgePrelude, "Smooth edges") of `kind`'s program, which
// must be current. Shaded frames blend every draw by its share: the pixels
// a shape covers whole have a share of 1. An edge pass leaves the depth
// buffer as it is.
void GlRenderer::begin_pass(Program kind, Pass pass, bool ids) const {
  glUniform1i(pass_locations_[kind], static_cast<int>(pass));
  glDepthMask(pass == Pass::kEdge ? GL_FALSE : GL_TRUE);
  if (ids) {
    glDisable(GL_BLEND);
  } else {
    glEnable(GL_BLEND);
    glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
  }
}

// The passes of shapes drawn in two (markers and arrows; kEdgePrelude):
// the ids mode draws the core alone.
std::span<const Pass> two_passes(bool ids) {
  static constexpr Pass kPasses[] = {Pass::kCore, Pass::kEdge};
  return std::span<const Pass>(kPasses, ids ? 1 : 2);
}

// Lines: every object's segments joined on the screen within the form's
// reach (join_short_segments(), a stretch of at most kLineChunk of them at
// a time) and streamed to the line buffer kLineChunk at a time, each
// segment as its four corners (in the ids mode with its object's id colour
// at both ends), between four corners of a segment before the first and
// four after the last that chain to neither (kLineVertex reads each
// segment's neighbours in the buffer: vertex k's segment is element k + 4,
// the one before it element k, the one after it k + 8); each chunk drawn
// in as few calls as the objects' sizes allow (one for a run of objects of
// the same size), in the objects' order, once for each pass. No frame
// holds more than a chunk of its segments at once, on either side of the
// driver.
void GlRenderer::draw_lines(const View& local, int width, int height, bool ids,
                            FrameForm form, const Uploaded& list) const {
  segments_drawn_ = 0;
  if (list.source == nullptr) return;
  const GLint width_location = use_sized_program(kLines, kMinLinePixels);
  begin_pass(kLines, Pass::kAll, ids);
  glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, line_index_buffer_);
  glBindBuffer(GL_ARRAY_BUFFER, line_buffer_);
  set_segment_attributes();

  const glm::mat4 view_projection(
      projection_matrix(local, static_cast<double>(width) /
                                   static_cast<double>(height)) *
      view_matrix(local));
  const glm::vec2 viewport(static_cast<float>(width), static_cast<float>(height));
  const float near_depth = static_cast<float>(local.near_distance) * 1.0001f;
  const float reach = form == FrameForm::kLight ? kLightJoinPixels : kJoinPixels;
  // The corners of the segment before the chunk's first: filled in when
  // the chunk is drawn.
  const Segment none{};
  corners_.assign(4, none);
  line_runs_.clear();
  // The driver bins a chunk's triangles (about 500 bytes a segment) until
  // they are drawn. Each chunk is handed to the rasteriser as soon as it is
  // issued (a flush, and a fence after it), and the one before the last
  // waited for before the next is issued: the rasteriser draws a chunk
  // while the next is binned, and no more than two are held at once.
  // Finishing every chunk instead held as little and took a quarter longer
  // a full frame (docs/performance.md, "Frames").
  GLsync fences[2] = {nullptr, nullptr};
  std::size_t chunks = 0;
  const auto draw_chunk = [&] {
    if (corners_.size() <= 4) return;
    GLsync& fence = fences[chunks++ % 2];
    if (fence != nullptr) {
      glClientWaitSync(fence, GL_SYNC_FLUSH_COMMANDS_BIT,
                       std::numeric_limits<GLuint64>::max());
      glDeleteSync(fence);
    }
    // Neighbours that chain to neither end (kLineVertex needs a segment's
    // end to be its neighbour's start, and that segment to have a length).
    const Segment& first = corners_[4];
    const Segment& last = corners_.back();
    std::fill(corners_.begin(), corners_.begin() + 4,
              Segment{first.b, first.b, first.colour_a, first.colour_a});
    corners_.insert(corners_.end(), 4,
                    Segment{last.a, last.a, last.colour_b, last.colour_b});
    fill_buffer(line_buffer_, corners_, GL_STREAM_DRAW);
    for (const LineRun& run : line_runs_) {
      glUniform1f(width_location, run.size);
      glDrawElements(GL_TRIANGLES, static_cast<GLsizei>(run.segments * 6),
                     GL_UNSIGNED_INT,
                     reinterpret_cast<const void*>(run.first * 6 * sizeof(GLuint)));
      bound_queue(run.segments);
    }
    fence = glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
    glFlush();
    corners_.assign(4, none);
    line_runs_.clear();
  };
  for (std::size_t b = 0; b < list.batches.size(); ++b) {
    const Batch& batch = list.batches[b];
    LineSegments segments(*list.source, list.source->objects[b]);
    const Rgb id = id_colour(batch.index);
    const Rgba8 id_rgba{id.r, id.g, id.b, 255};
    stretch_.resize(kLineChunk);
    for (std::size_t n; (n = segments.next(stretch_.data(), kLineChunk)) != 0;) {
      joined_.clear();
      join_short_segments(stretch_.data(), n, view_projection, viewport,
                          near_depth, reach, &joined_);
      segments_drawn_ += joined_.size();
      for (Segment segment : joined_) {
        if (ids) segment.colour_a = segment.colour_b = id_rgba;
        if (line_runs_.empty() || line_runs_.back().size != batch.size) {
          line_runs_.push_back({(corners_.size() - 4) / 4, 0, batch.size});
        }
        corners_.insert(corners_.end(), 4, segment);
        ++line_runs_.back().segments;
        if (corners_.size() == 4 + kLineChunk * 4) draw_chunk();
      }
    }
  }
  draw_chunk();
  for (GLsync fence : fences) {
    if (fence != nullptr) glDeleteSync(fence);
  }
}

// Makes `kind`'s program current with its vertex array and its least
// width on the screen, `min_pixels`; returns where its u_width goes.
int GlRenderer::use_sized_program(Program kind, float min_pixels) const {
  const GLuint program = programs_[kind];
  glUseProgram(program);
  glUniform1f(glGetUniformLocation(program, "u_min_pixels"), min_pixels);
  glBindVertexArray(vertex_arrays_[kind]);
  return glGetUniformLocation(program, "u_width");
}

void GlRenderer::draw_markers(const Uploaded& list, bool ids) const {
  const GLuint program = programs_[kMarkers];
  const GLint width = use_sized_program(kMarkers, kMinMarkerPixels);
  glBindBuffer(GL_ARRAY_BUFFER, corner_buffer_);
  // The second strip of corners: -1 ... 1 both ways.
  set_float_attribute(0, 2, 0, 8 * sizeof(float), 0);
  glBindBuffer(GL_ARRAY_BUFFER, list.marker_buffer);
  const GLint min_pixels = glGetUniformLocation(program, "u_min_pixels");
  const auto as_points = [](const Batch& batch) {
    return batch.marker_pixels > 0.0f && batch.marker_pixels <= kMostPointPixels;
  };
  for (const Pass pass : two_passes(ids)) {
    begin_pass(kMarkers, pass, ids);
    // Small markers sized in pixels go first, as points (gl_shapes.h), the
    // rest after them as the quads below, each kind in the objects' order.
    // Points go in one pass, the first, which keeps both their cores and
    // their rims (kPassAll): their vertex work is what a large cloud
    // costs, and a second pass would double it.
    for (const Batch& batch : list.batches) {
      if (batch.markers == 0 || !as_points(batch) || pass != two_passes(ids).front()) continue;
      shapes_.draw_pixel_markers(list.marker_buffer, batch.first_marker, batch.markers,
                                 std::max(batch.marker_pixels, kLeastMarkerPixels), ids,
                                 batch.index, static_cast<int>(Pass::kAll));
      bound_queue(batch.markers);
    }
    glUseProgram(program);
    glBindVertexArray(vertex_arrays_[kMarkers]);
    for (const Batch& batch : list.batches) {
      if (batch.markers == 0 || as_points(batch)) continue;
      // A size in pixels draws every marker that wide, whatever its depth,
      // and never narrower than kLeastMarkerPixels.
      glUniform1f(min_pixels, batch.marker_pixels > 0.0f
                                  ? std::max(batch.marker_pixels, kLeastMarkerPixels)
                                  : kMinMarkerPixels);
      glUniform1f(width, batch.marker_pixels > 0.0f ? 0.0f : batch.size);
      if (ids) set_id_colour(program, batch.index);
      const std::size_t base = batch.first_marker * sizeof(Marker);
      set_float_attribute(1, 3, sizeof(Marker), base + offsetof(Marker, centre), 1);
      set_colour_attribute(2, sizeof(Marker), base + offsetof(Marker, colour));
      glDrawArraysInstanced(GL_TRIANGLE_STRIP, 0, 4,
                            static_cast<GLsizei>(batch.markers));
      bound_queue(batch.markers);
    }
  }
}

// The core pass draws each arrow's mesh, the edge pass a quad round it
// (kArrowOutlineVertex).
void GlRenderer::draw_arrows(const Uploaded& list, bool ids,
                             FrameForm form) const {
  const int f = static_cast<int>(form);
  for (const Pass pass : two_passes(ids)) {
    const Program kind = pass == Pass::kCore ? kArrows : kArrowEdges;
    const GLuint program = programs_[kind];
    glUseProgram(program);
    glBindVertexArray(vertex_arrays_[kind]);
    begin_pass(kind, pass, ids);
    if (kind == kArrows) {
      glBindBuffer(GL_ARRAY_BUFFER, arrow_meshes_[f]);
      set_float_attribute(0, 3, 6 * sizeof(float), 0, 0);
      set_float_attribute(1, 3, 6 * sizeof(float), 3 * sizeof(float), 0);
    } else {
      glBindBuffer(GL_ARRAY_BUFFER, corner_buffer_);
      set_float_attribute(0, 2, 0, 8 * sizeof(float), 0);
    }
    glBindBuffer(GL_ARRAY_BUFFER, list.arrow_buffer);
    for (const Batch& batch : list.batches) {
      if (batch.arrows == 0) continue;
      if (ids) set_id_colour(program, batch.index);
      const std::size_t base = batch.first_arrow * sizeof(Arrow);
      set_float_attribute(2, 3, sizeof(Arrow), base + offsetof(Arrow, base), 1);
      set_float_attribute(3, 3, sizeof(Arrow), base + offsetof(Arrow, vector), 1);
      set_colour_attribute(4, sizeof(Arrow), base + offsetof(Arrow, colour));
      if (kind == kArrows) {
        glDrawArraysInstanced(GL_TRIANGLES, 0, arrow_mesh_vertices_[f],
                              static_cast<GLsizei>(batch.arrows));
      } else {
        glDrawArraysInstanced(GL_TRIANGLE_STRIP, 0, 4,
                              static_cast<GLsizei>(batch.arrows));
      }
      bound_queue(batch.arrows);
    }
  }
}

namespace {

// The flat program's vertices: x y, r g b, across and half width
// (kFlatVertex).
constexpr int kFlatFloats = 7;
constexpr float kWhole = 1e6f;  // a half width that covers every pixel

// Two triangles of the flat program's vertices: a rectangle from (x0, y0)
// to (x1, y1), pixels from the top-left, `top` along y0 and `bottom` along
// y1, covering its pixels whole.
void put_rectangle(std::vector<float>* v, float x0, float y0, float x1,
                   float y1, Rgb bottom, Rgb top) {
  const glm::vec4 b = colour_of(bottom);
  const glm::vec4 t = colour_of(top);
  const float corners[6][kFlatFloats] = {
      {x0, y1, b.r, b.g, b.b, 0, kWhole}, {x1, y1, b.r, b.g, b.b, 0, kWhole},
      {x1, y0, t.r, t.g, t.b, 0, kWhole}, {x0, y1, b.r, b.g, b.b, 0, kWhole},
      {x1, y0, t.r, t.g, t.b, 0, kWhole}, {x0, y0, t.r, t.g, t.b, 0, kWhole}};
  for (const auto& c : corners) v->insert(v->end(), c, c + kFlatFloats);
}

// A band `width` pixels wide from a to b, its long sides smooth: drawn
// half a pixel and a quarter wider on each side.
void put_band(std::vector<float>* v, glm::vec2 a, glm::vec2 b, float width,
              Rgb colour) {
  const glm::vec2 d = b - a;
  const float len = glm::length(d);
  const float half = width / 2.0f;
  const float reach = half + 0.75f;
  const glm::vec2 side =
      len > 1e-6f ? glm::vec2(-d.y, d.x) / len * reach : glm::vec2(0.0f);
  const glm::vec4 c = colour_of(colour);
  const glm::vec2 corners[6] = {a - side, b - side, b + side,
                                a - side, b + side, a + side};
  const float across[6] = {-reach, -reach, reach, -reach, reach, reach};
  for (int i = 0; i < 6; ++i) {
    v->insert(v->end(), {corners[i].x, corners[i].y, c.r, c.g, c.b, across[i], half});
  }
}

}  // namespace

// The colour bars: side by side from the right edge, each a vertical
// gradient from the map's low end at the bottom to its high end at the top,
// in a thin light frame, titled with its object's id and what it shows, its
// range's ends over and under it.
void GlRenderer::draw_bars(int width, int height) const {
  if (bars_.empty()) return;
  std::vector<float> v;  // x y r g b
  const float unit = std::max(1.0f, static_cast<float>(height) / 960.0f);
  const float bar_width = 18.0f * unit;
  // The titles and numbers: room between bars for seven characters.
  const int text_pixels = static_cast<int>(std::lround(17.0f * unit));
  const FontAtlas& font = text_.font(text_pixels);
  const float gap = font.width("0000000") - bar_width + 12.0f * unit;
  // Room at the edge for half a label.
  const float margin = 44.0f * unit;
  const float w = static_cast<float>(width);
  const float top = static_cast<float>(height) * 0.25f;
  const float bottom = static_cast<float>(height) * 0.75f;
  const Rgb frame{200, 200, 200};
  constexpr int kSteps = 16;
  const std::size_t shown = std::min<std::size_t>(bars_.size(), 4);
  for (std::size_t i = 0; i < shown; ++i) {
    const float x1 = w - margin - static_cast<float>(i) * (bar_width + gap);
    const float x0 = x1 - bar_width;
    put_rectangle(&v, x0 - unit, top - unit, x1 + unit, bottom + unit, frame,
                  frame);
    for (int s = 0; s < kSteps; ++s) {
      const float t0 = static_cast<float>(s) / kSteps;
      const float t1 = static_cast<float>(s + 1) / kSteps;
      put_rectangle(&v, x0, bottom - (bottom - top) * t1, x1,
                    bottom - (bottom - top) * t0, colour_map(t0, bars_[i].map),
                    colour_map(t1, bars_[i].map));
    }
    // Over the bar its title (the object's id, what it shows) and the
    // range's high end, under it the low end; each line centred on it.
    const float middle = (x0 + x1) / 2.0f;
    const float line = static_cast<float>(font.line_height());
    auto centred = [&](const std::string& text, float line_top) {
      text_.text(text, middle - font.width(text) / 2.0f, line_top, text_pixels,
                 {frame});
    };
    const std::vector<std::string>& title = bars_[i].title;
    const float high_top = top - 6.0f * unit - line;
    for (std::size_t t = 0; t < title.size(); ++t) {
      centred(title[t], high_top - 4.0f * unit -
                            static_cast<float>(title.size() - t) * line);
    }
    centred(bar_label(bars_[i].high), high_top);
    centred(bar_label(bars_[i].low), bottom + 6.0f * unit);
  }
  draw_flat(v);
  text_.draw(width, height);
}

// The world's axes as the view turns them, from a point in the
// bottom-right corner (below the colour bars): x red, y green, z blue, the
// nearest drawn last.
void GlRenderer::draw_triad(const View& view, int width, int height) const {
  const float unit = std::max(1.0f, static_cast<float>(height) / 960.0f);
  const glm::vec2 centre(static_cast<float>(width) - kTriadMargin * unit,
                         static_cast<float>(height) - kTriadMargin * unit);
  const float length = kTriadLength * unit;
  const glm::mat3 turn(glm::mat4(view_matrix(view)));
  struct Axis {
    glm::vec3 eye;  // the axis in eye space
    Rgb colour;
  };
  Axis axes[3] = {{turn * glm::vec3(1, 0, 0), kTriadColours[0]},
                  {turn * glm::vec3(0, 1, 0), kTriadColours[1]},
                  {turn * glm::vec3(0, 0, 1), kTriadColours[2]}};
  std::sort(std::begin(axes), std::end(axes),
            [](const Axis& a, const Axis& b) { return a.eye.z < b.eye.z; });
  std::vector<float> v;
  for (const Axis& axis : axes) {
    // Pixels run down; eye space's y up.
    const glm::vec2 tip = centre + glm::vec2(axis.eye.x, -axis.eye.y) * length;
    put_band(&v, centre, tip, 2.0f * unit, axis.colour);
    const float half = 2.5f * unit;
    put_rectangle(&v, tip.x - half, tip.y - half, tip.x + half, tip.y + half,
                  axis.colour, axis.colour);
  }
  draw_flat(v);
}

void GlRenderer::draw_flat(const std::vector<float>& vertices) const {
  if (vertices.empty()) return;
  glUseProgram(programs_[kFlat]);
  glBindVertexArray(vertex_arrays_[kFlat]);
  fill_buffer(flat_buffer_, vertices, GL_STREAM_DRAW);
  constexpr GLsizei kStride = kFlatFloats * sizeof(float);
  set_float_attribute(0, 2, kStride, 0, 0);
  set_float_attribute(1, 3, kStride, 2 * sizeof(float), 0);
  set_float_attribute(2, 2, kStride, 5 * sizeof(float), 0);
  glEnable(GL_BLEND);
  glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
  glDrawArrays(GL_TRIANGLES, 0, static_cast<GLsizei>(vertices.size() / kFlatFloats));
  glDisable(GL_BLEND);
}
