// picture_name.cpp: the pattern read once, the number put in by hand.

#include "server/pictures/picture_name.h"

namespace {

// Splits a name once into the text before and after its number, so that naming a render takes only
// padding and joining. parse() settles the fields, and for_render() reads them without checking
// again. Refusals share one lambda, so each message quotes the whole text.
constexpr int kMaxWidth = 20;  // the digits of the largest 64-bit number

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<PictureName> PictureName::parse(const std::string& text,
                                              std::string* error) {
  PictureName name;
  if (text.find('%') == std::string::npos) {
    name.before_ = text;
    return name;
  }
  const auto refuse = [&](const std::string& why) -> std::optional<PictureName> {
    *error = "the image file pattern '" + text + "' " + why +
             " (a numbered pattern holds one %d, %Nd or %0Nd, N up to " +
             std::to_string(kMaxWidth) + ", and %% for a percent sign)";
    return std::nullopt;
  };
  // Literal text goes to before_ until the conversion is read, then to after_.
  std::string* out = &name.before_;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out->push_back(text[i]);
      continue;
    }
    const std::size_t start = i++;
    if (i < text.size() && text[i] == '%') {
      out->push_back('%');
      continue;
    }
    // Tested after "%%", so escaped percent signs may still follow the conversion.
    if (name.numbered_) return refuse("has a second conversion at '" + text.substr(start) + "'");
    bool zero_pad = false;
    if (i < text.size() && text[i] == '0') {
      zero_pad = true;
      ++i;
    }
    int width = 0;
    std::size_t digits = 0;
    // Stopping at a third digit keeps the width from overflowing: "%123d" halts at '3', which then
    // fails the test for 'd'.
    for (; i < text.size() && is_digit(text[i]); ++i, ++digits) {
      if (digits == 2) break;
      width = width * 10 + (text[i] - '0');
    }
    if (i >= text.size() || text[i] != 'd' || width > kMaxWidth ||
        (zero_pad && width == 0)) {
      return refuse("has '" + text.substr(start, i + 1 - start) +
                    "', which is not an integer conversion it admits");
    }
    name.numbered_ = true;
    name.zero_pad_ = zero_pad;
    name.width_ = width;
    out = &name.after_;
  }
  if (!name.numbered_) return refuse("has no integer conversion");
  return name;
}

std::string PictureName::for_render(std::uint64_t render) const {
  if (!numbered_) return before_;
  std::string digits = std::to_string(render);
  // The width is a minimum, and this test keeps the unsigned subtraction from wrapping: 42 under
  // "%05d" gains three zeros.
  if (digits.size() < static_cast<std::size_t>(width_)) {
    digits.insert(0, static_cast<std::size_t>(width_) - digits.size(),
                  zero_pad_ ? '0' : ' ');
  }
  return before_ + digits + after_;
}
