// The value kinds of configuration text that more than one reader uses.
#include "values.h"

#include <climits>
#include <cstdlib>
#include <cstring>

// strtol already skips white space, takes a sign and stops at the first non-digit,
// which is atol's rule; it also saturates where atol's behaviour is undefined.
long ParseLong(const char* text) { return strtol(text, nullptr, 10); }

int ParseInteger(const char* text) {
  long value = ParseLong(text);
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

// Nine digits always fit an int.
bool ParseNumberIn(const char* text, int lowest, int highest, int* value) {
  if (text == nullptr || *text == '\0' || strlen(text) > 9 || strspn(text, "0123456789") != strlen(text)) return false;
  int number = atoi(text);
  if (number < lowest || number > highest) return false;
  *value = number;
  return true;
}

bool ParseHundredths(const char* text, int lowest, int highest, int* hundredths) {
  if (text == nullptr) return false;
  size_t whole = strspn(text, "0123456789");
  if (whole == 0 || whole > 7) return false;
  const char* places = text + whole;
  size_t count = 0;
  if (*places == '.') {
    count = strspn(++places, "0123456789");
    if (count == 0 || count > 2 || places[count] != '\0') return false;
  } else if (*places != '\0') {
    return false;
  }
  int value = atoi(text) * 100;
  if (count > 0) value += (places[0] - '0') * 10 + (count == 2 ? places[1] - '0' : 0);
  if (value < lowest || value > highest) return false;
  *hundredths = value;
  return true;
}

bool ParsePort(const char* text, int* port) {
  constexpr int kHighestPort = 65535;
  return ParseNumberIn(text, 1, kHighestPort, port);
}

bool ParseUniverse(const char* text, int* universe) {
  constexpr int kHighestUniverse = 63999;
  return ParseNumberIn(text, 1, kHighestUniverse, universe);
}

bool IsDottedQuad(const char* text) {
  if (text == nullptr) return false;
  const char* at = text;
  for (int part = 0; part < 4; ++part) {
    size_t digits = strspn(at, "0123456789");
    if (digits == 0 || digits > 3 || atoi(at) > 255) return false;
    at += digits;
    if (part < 3 && *at++ != '.') return false;
  }
  return *at == '\0';
}
