// The value kinds, read as every row reads them.
#include "setting_row.h"

#include <strings.h>

#include <cstring>

#include "values.h"

using tinyxml2::XMLElement;

long ReadValue(ValueKind kind, const char* text, long value) {
  switch (kind) {
    case ValueKind::kInteger:
      return ParseInteger(text);
    case ValueKind::kLong:
      return ParseLong(text);
    case ValueKind::kByte:
      // Masking keeps the low eight bits, so out-of-range numbers wrap instead of saturating: 256
      // becomes 0 and -1 becomes 255.
      return static_cast<long>(static_cast<unsigned long>(ParseLong(text)) & 0xFF);
    case ValueKind::kOnWord:
      return strcasecmp(text, "true") == 0 ? 1 : value;
    case ValueKind::kOffWord:
      return strcasecmp(text, "false") == 0 ? 0 : value;
    case ValueKind::kEcho:
    case ValueKind::kCustom:
      // ReadRows deals with both kinds before it would call this, so here they just hand the value
      // back.
      break;
  }
  return value;
}

namespace {
// Looks the element up and hands its text, when it has any, to `store`.
template <typename Store>
bool ReadText(const XMLElement* parent, const char* name, Store store) {
  const XMLElement* element = parent->FirstChildElement(name);
  if (element == nullptr) return false;
  const char* text = element->GetText();
  // An element without text still counts as present, but the caller's value stays as it was.
  if (text != nullptr) store(text);
  return true;
}

}  // namespace

bool ReadOnWord(const XMLElement* parent, const char* name, bool* value) {
  return ReadText(parent, name,
                  [value](const char* text) { *value = ReadValue(ValueKind::kOnWord, text, *value) != 0; });
}

bool ReadAddress(const XMLElement* parent, const char* name, char* value, size_t size, bool* tooLong) {
  *tooLong = false;
  // The capture copies the pointers, not what they point to, so the writes below reach the
  // caller's buffer and flag.
  return ReadText(parent, name, [=](const char* text) {
    size_t length = strlen(text);
    // Equal is already too long, since the terminator needs a byte: a 16-byte buffer takes at most
    // 15 characters.
    if (length >= size) {
      *tooLong = true;
      return;
    }
    memcpy(value, text, length + 1);
  });
}
