// scene_command.cpp: the names of the skip reasons.

#include "server/scene/scene_command.h"

const char* skip_reason_code(SkipReason reason) {
  switch (reason) {
    case SkipReason::kNone: return "none";
    case SkipReason::kOversized: return "oversized";
    case SkipReason::kUnterminatedCommand: return "unterminated-command";
    case SkipReason::kUnknownCommand: return "unknown-command";
    case SkipReason::kTooShort: return "too-short";
    case SkipReason::kTooManyPoints: return "too-many-points";
    case SkipReason::kUnknownObject: return "unknown-object";
    case SkipReason::kNoPointsForKind: return "no-points-for-kind";
    case SkipReason::kSceneFull: return "scene-full";
    case SkipReason::kTooManyFaces: return "too-many-faces";
    case SkipReason::kNoFacesForKind: return "no-faces-for-kind";
    case SkipReason::kFaceOutOfRange: return "face-out-of-range";
    case SkipReason::kLabelTooLong: return "label-too-long";
    case SkipReason::kUnterminatedText: return "unterminated-text";
    case SkipReason::kNoOwner: return "no-owner";
    case SkipReason::kBadObject: return "bad-object";
    case SkipReason::kUnknownBuild: return "unknown-build";
    case SkipReason::kOutOfOrder: return "out-of-order";
    case SkipReason::kBeyondTotal: return "beyond-total";
    case SkipReason::kIncomplete: return "incomplete";
    case SkipReason::kUnknownName: return "unknown-name";
    case SkipReason::kNoTextForKind: return "no-text-for-kind";
  }
  return "?";
}

const char* skip_reason_text(SkipReason reason) {
  switch (reason) {
    case SkipReason::kNone: return "applied";
    case SkipReason::kOversized: return "longer than any command's record";
    case SkipReason::kUnterminatedCommand:
      return "command text not terminated within its 16 bytes";
    case SkipReason::kUnknownCommand: return "unknown command";
    case SkipReason::kTooShort: return "shorter than the command's record";
    case SkipReason::kTooManyPoints: return "more than 64 points in one write";
    case SkipReason::kUnknownObject: return "no object with that id";
    case SkipReason::kNoPointsForKind: return "the object's kind has no points";
    case SkipReason::kSceneFull: return "the scene is at its size limit";
    case SkipReason::kTooManyFaces:
      return "more faces in one record than it holds (150 a \"faces\", 149 an \"objFaces\")";
    case SkipReason::kNoFacesForKind: return "the object is not a mesh";
    case SkipReason::kFaceOutOfRange:
      return "a face names a vertex the mesh does not have";
    case SkipReason::kLabelTooLong: return "a label's text is longer than 256 bytes";
    case SkipReason::kUnterminatedText:
      return "a text field not terminated within its bytes";
    case SkipReason::kNoOwner: return "owner 0: an owned record names its sender";
    case SkipReason::kBadObject:
      return "an object of an unknown kind, reading, colour map or range";
    case SkipReason::kUnknownBuild: return "no object of that owner and build is being built";
    case SkipReason::kOutOfOrder: return "points not at the next point of the build";
    case SkipReason::kBeyondTotal: return "more points than the build declared";
    case SkipReason::kIncomplete:
      return "the build ended short of its points, faces or text and was dropped";
    case SkipReason::kUnknownName: return "no object of that owner has that name";
    case SkipReason::kNoTextForKind: return "the build is not a label";
  }
  return "?";
}
