// One setting, one row: its element, value kind, default and floor, the lines it prints,
// and what a reload does when it changes. The global rows and the controller rows are both
// read, compared and kept by what is here.
#pragma once

#include <netinet/in.h>
#include <tinyxml2.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <iterator>
#include <vector>

#include "echo.h"

// The indent of a controller's setting lines, to be joined with the line's text.
#define SETTING_LINE "                   "

enum class ValueKind {
  kInteger,
  kLong,
  kByte,
  kOnWord,
  kOffWord,
  kEcho,    // no element of its own: prints the value of an earlier row again, here
  kCustom,  // read by the row's own function
};

// `text` read as `kind`, starting from `value`: numbers replace it, and on- and off-words
// change it only when they are their own word, whole and in any case.
long ReadValue(ValueKind kind, const char* text, long value);

// The element `name` under `parent` read as an on-word into *value; whether it is present.
bool ReadOnWord(const tinyxml2::XMLElement* parent, const char* name, bool* value);
// The text of the element `name` copied into `value`, `size` bytes, when it fits with its
// terminator; a longer text is refused (the value stays) and *tooLong is set. Whether the
// element is present.
bool ReadAddress(const tinyxml2::XMLElement* parent, const char* name, char* value, size_t size, bool* tooLong);

// What a reload does when a setting reads differently. Each bit names a part that takes
// the new value up while the show runs; with none, it keeps its running value until a
// restart.
enum class OnReload : unsigned {
  kRestart = 0,
  kIntake = 1u << 0,       // the intake reads it again
  kSyncHold = 1u << 1,     // the synchronization hold is made anew
  kMerging = 1u << 2,      // the merges of senders are made anew
  kAllowList = 1u << 3,    // the allow-list is made anew
  kControllers = 1u << 4,  // a controller that reads it, and reads it differently now, is replaced
  kPacing = 1u << 5,       // the pacing threads sleep by it from their next pass
  kMirror = 1u << 6,       // the mirror is pointed anew
  kTraceLines = 1u << 7,   // the trace lines are printed again
  kStatusPage = 1u << 8,   // the status page is started anew
};
constexpr OnReload operator|(OnReload a, OnReload b) {
  return static_cast<OnReload>(static_cast<unsigned>(a) | static_cast<unsigned>(b));
}
constexpr bool Includes(OnReload effects, OnReload part) {
  return (static_cast<unsigned>(effects) & static_cast<unsigned>(part)) != 0;
}

// What reading needs to know of the machine, handed in so that reading never asks the
// network itself.
struct ReadingContext {
  const std::vector<in_addr_t>& interfaces;  // this machine's addresses
};

// The field of a settings record that a plain row fills.
template <typename Settings>
struct Field {
  constexpr Field() = default;
  // Implicit, so that a row names its field as plainly as &ControllerSettings::port.
  // cppcheck-suppress noExplicitConstructor
  constexpr Field(int Settings::*member) : integer(member) {}
  // cppcheck-suppress noExplicitConstructor
  constexpr Field(long Settings::*member) : number(member) {}
  // cppcheck-suppress noExplicitConstructor
  constexpr Field(bool Settings::*member) : flag(member) {}

  long Get(const Settings& settings) const {
    if (integer != nullptr) return settings.*integer;
    if (number != nullptr) return settings.*number;
    return settings.*flag ? 1 : 0;
  }
  void Set(Settings* settings, long value) const {
    if (integer != nullptr) {
      settings->*integer = static_cast<int>(value);
    } else if (number != nullptr) {
      settings->*number = value;
    } else {
      settings->*flag = value != 0;
    }
  }

  int Settings::*integer = nullptr;
  long Settings::*number = nullptr;
  bool Settings::*flag = nullptr;
};

constexpr long kNoMinimum = LONG_MIN;

// One setting. `Target` is what is being read (the whole configuration or one controller),
// `Settings` its record.
template <typename Target, typename Settings>
struct Row {
  const char* name;
  ValueKind kind;
  OnReload onReload;
  Field<Settings> field{};
  long defaultValue = 0;
  // Printed when the element is present, with the value now stored.
  const char* presentLine = nullptr;
  // Printed when the element is absent, with the controller's Id.
  const char* absentLine = nullptr;
  // Printed in every case, with the value now stored.
  const char* everyLine = nullptr;
  // A value below `minimum` is replaced by it, after `belowLine` (with the controller's Id).
  long minimum = kNoMinimum;
  const char* belowLine = nullptr;
  // Printed when the element has text, with the text as written.
  const char* textLine = nullptr;
  // A custom row reads the values it fills with `read`, and tells with `same` whether two
  // readings of them agree; `keep` sets a running value back, for one that needs a restart.
  void (*read)(const tinyxml2::XMLElement* parent, Target* target, const ReadingContext& context) = nullptr;
  bool (*same)(const Settings& a, const Settings& b) = nullptr;
  void (*keep)(const Settings& was, Settings* is) = nullptr;

  // Whether two readings agree on this setting. An echo has nothing of its own.
  bool Same(const Settings& a, const Settings& b) const {
    if (kind == ValueKind::kEcho) return true;
    return kind == ValueKind::kCustom ? same(a, b) : field.Get(a) == field.Get(b);
  }
  void Keep(const Settings& was, Settings* is) const {
    if (kind == ValueKind::kCustom) {
      keep(was, is);
    } else if (kind != ValueKind::kEcho) {
      field.Set(is, field.Get(was));
    }
  }
};

// A row read by its own function.
template <typename Target, typename Settings>
constexpr Row<Target, Settings> CustomRow(const char* name,
                                          void (*read)(const tinyxml2::XMLElement*, Target*, const ReadingContext&),
                                          bool (*same)(const Settings&, const Settings&), OnReload onReload,
                                          void (*keep)(const Settings&, Settings*) = nullptr) {
  Row<Target, Settings> row{name, ValueKind::kCustom, onReload};
  row.read = read;
  row.same = same;
  row.keep = keep;
  return row;
}

// Reads `rows` from the children of `parent` into `settings`, in their order, adding their
// lines to `echo`; `id` goes into the lines that name a controller.
template <typename Target, typename Settings, size_t kRows>
void ReadRows(const tinyxml2::XMLElement* parent, const Row<Target, Settings> (&rows)[kRows], Target* target,
              Settings* settings, Echo* echo, int (*id)(const Target&), const ReadingContext& context) {
  for (const auto& row : rows) {
    if (row.kind != ValueKind::kEcho && row.kind != ValueKind::kCustom) row.field.Set(settings, row.defaultValue);
  }
  for (const auto& row : rows) {
    echo->SetTopic(row.name);
    if (row.kind == ValueKind::kCustom) {
      row.read(parent, target, context);
      continue;
    }
    if (row.kind == ValueKind::kEcho) {
      echo->Add(row.everyLine, row.field.Get(*settings));
      continue;
    }
    const tinyxml2::XMLElement* element = parent->FirstChildElement(row.name);
    const char* text = element == nullptr ? nullptr : element->GetText();
    if (text != nullptr) row.field.Set(settings, ReadValue(row.kind, text, row.field.Get(*settings)));
    if (element != nullptr && row.field.Get(*settings) < row.minimum) {
      echo->Add(row.belowLine, id(*target));
      row.field.Set(settings, row.minimum);
    }
    if (element == nullptr) {
      if (row.absentLine != nullptr) echo->Add(row.absentLine, id(*target));
    } else {
      if (row.presentLine != nullptr) echo->Add(row.presentLine, row.field.Get(*settings));
      if (row.textLine != nullptr && text != nullptr) echo->Add(row.textLine, text);
    }
    if (row.everyLine != nullptr) echo->Add(row.everyLine, row.field.Get(*settings));
  }
}

// Whether `a` and `b` agree on every row whose change replaces a controller.
template <typename Target, typename Settings, size_t kRows>
bool SameForControllers(const Row<Target, Settings> (&rows)[kRows], const Settings& a, const Settings& b) {
  return std::all_of(std::begin(rows), std::end(rows), [&](const auto& row) {
    return !Includes(row.onReload, OnReload::kControllers) || row.Same(a, b);
  });
}
