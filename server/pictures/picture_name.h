// picture_name.h: the name of the picture file of each render (--image).
//
// A name without '%' is a plain file: every picture goes to it, so it holds
// the newest render drawn. A name with '%' is a numbered pattern, one file
// per render request, named by the request's number (1 for the server's
// first render): "frames/%05d.png" gives frames/00001.png, 00002.png, ...
// The pattern is read here, never handed to printf: it holds exactly one
// conversion, %d, with an optional 0 flag and a width of 1 to 20 digits
// ("%d", "%5d", "%05d"), and "%%" stands for a percent sign. Anything else
// after a '%' (another letter, a second conversion, a length modifier, a
// '%' at the end) is refused with a sentence that says what was wrong.
//
// Threads: a plain value, immutable once made.

#ifndef QVX_SERVER_PICTURES_PICTURE_NAME_H_
#define QVX_SERVER_PICTURES_PICTURE_NAME_H_

#include <cstdint>
#include <optional>
#include <string>

class PictureName {
 public:
  // Reads `text`; nothing, with `*error` set to one line, when it is
  // neither a plain name nor a pattern as above.
  static std::optional<PictureName> parse(const std::string& text,
                                          std::string* error);

  // Whether each render has a file of its own.
  bool numbered() const { return numbered_; }
  // The file of render `render` (the plain name when not numbered).
  std::string for_render(std::uint64_t render) const;

 private:
  PictureName() = default;

  bool numbered_ = false;
  std::string before_;  // the text before the conversion, "%%" read as '%'
  std::string after_;   // and after it
  bool zero_pad_ = false;
  int width_ = 0;
};

#endif  // QVX_SERVER_PICTURES_PICTURE_NAME_H_
