// Text from the network made safe for each place it is shown: a sender's name is up to 64
// octets from anyone who can reach the listening port.
#pragma once

#include <cstddef>
#include <string>

// A text that a datagram gave: a sender's name, a node's. It holds valid UTF-8 and is shown
// only through the escaping of the place it goes to, so that no field can forget it.
class NetworkText {
 public:
  NetworkText() = default;
  // The text of a fixed-size, NUL-padded field, up to its first NUL: each byte that does
  // not belong to a well-formed sequence becomes U+FFFD.
  static NetworkText FromField(const unsigned char* field, size_t size);

  // For a console line between double quotes, the inside of a JSON string and the inside of
  // a Prometheus label value.
  std::string Console() const;
  std::string Json() const;
  std::string Label() const;
  bool Empty() const { return _text.empty(); }
  bool operator==(const NetworkText& other) const { return _text == other._text; }
  bool operator!=(const NetworkText& other) const { return !(*this == other); }

 private:
  std::string _text;
};

// For a console line between double quotes: control characters as \xNN, the C1 controls,
// the line separators and the bidirectional marks as \uNNNN, and the quote and the
// backslash escaped, so that a name can neither end the quote, start a line, steer the
// terminal nor reorder the line.
std::string ConsoleEscaped(const std::string& text);

// For the inside of a JSON string.
std::string JsonEscaped(const std::string& text);

// For the inside of a label value of the Prometheus text format.
std::string LabelEscaped(const std::string& text);
