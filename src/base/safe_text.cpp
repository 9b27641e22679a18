// Text from the network made safe for the console, JSON and metric labels.
#include "safe_text.h"

#include <cstdio>

namespace {
constexpr const char* kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// The length of the well-formed UTF-8 sequence at `bytes` (at most `left` bytes), or 0.
size_t SequenceLength(const unsigned char* bytes, size_t left) {
  unsigned char lead = bytes[0];
  if (lead < 0x80) return 1;
  size_t length = 0;
  unsigned char low = 0x80;   // the range of the second byte, which rules out overlong forms,
  unsigned char high = 0xBF;  // surrogates and code points past U+10FFFF
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (left < length || bytes[1] < low || bytes[1] > high) return 0;
  for (size_t i = 2; i < length; ++i) {
    if (bytes[i] < 0x80 || bytes[i] > 0xBF) return 0;
  }
  return length;
}

// The code point of the well-formed sequence of `length` (2 to 4) bytes at `bytes`.
unsigned CodePoint(const unsigned char* bytes, size_t length) {
  unsigned point = bytes[0] & (0x7F >> length);
  for (size_t i = 1; i < length; ++i) point = point << 6 | (bytes[i] & 0x3F);
  return point;
}

// The C1 controls (U+009B alone starts a terminal's control sequence), the line and
// paragraph separators, and the marks that reorder what follows them on the line.
bool ControlsATerminal(unsigned point) {
  return (point >= 0x80 && point <= 0x9F) || point == 0x2028 || point == 0x2029 ||
         (point >= 0x202A && point <= 0x202E) || (point >= 0x2066 && point <= 0x2069);
}

std::string Hex(const char* format, unsigned value) {
  char escaped[8];
  snprintf(escaped, sizeof escaped, format, value);
  return escaped;
}
}  // namespace

NetworkText NetworkText::FromField(const unsigned char* field, size_t size) {
  size_t end = 0;
  while (end < size && field[end] != 0) ++end;
  NetworkText made;
  std::string& text = made._text;
  for (size_t at = 0; at < end;) {
    size_t length = SequenceLength(field + at, end - at);
    if (length == 0) {
      text += kReplacement;
      ++at;
    } else {
      text.append(reinterpret_cast<const char*>(field + at), length);
      at += length;
    }
  }
  return made;
}

std::string NetworkText::Console() const { return ConsoleEscaped(_text); }
std::string NetworkText::Json() const { return JsonEscaped(_text); }
std::string NetworkText::Label() const { return LabelEscaped(_text); }

std::string ConsoleEscaped(const std::string& text) {
  std::string escaped;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  for (size_t at = 0; at < text.size();) {
    unsigned char c = bytes[at];
    size_t length = c < 0x80 ? 1 : SequenceLength(bytes + at, text.size() - at);
    if (length > 1) {
      unsigned point = CodePoint(bytes + at, length);
      if (ControlsATerminal(point)) {
        escaped += Hex("\\u%04X", point);
      } else {
        escaped.append(text, at, length);
      }
      at += length;
      continue;
    }
    if (c < 0x20 || c == 0x7F) {
      escaped += Hex("\\x%02X", c);
    } else {
      if (c == '"' || c == '\\') escaped += '\\';
      escaped += static_cast<char>(c);
    }
    ++at;
  }
  return escaped;
}

std::string JsonEscaped(const std::string& text) {
  std::string escaped;
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      escaped += '\\';
      escaped += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7F) {
      escaped += Hex("\\u%04x", c);
    } else {
      escaped += static_cast<char>(c);
    }
  }
  return escaped;
}

std::string LabelEscaped(const std::string& text) {
  std::string escaped;
  for (char c : text) {
    if (c == '\\' || c == '"') {
      escaped += '\\';
      escaped += c;
    } else if (c == '\n') {
      escaped += "\\n";
    } else {
      escaped += c;
    }
  }
  return escaped;
}
