// The lines that reading the configuration would print, kept to be printed where they
// belong: reading itself prints nothing.
#pragma once

#include <string>
#include <vector>

// Lines to print later, in the order in which they were added, each under the setting
// that was being read when it was added.
class Echo {
 public:
  // The setting that the lines added from now on belong to.
  void SetTopic(const char* topic) { _topic = topic; }
  // Adds one line, printf-style; the line break is added here.
  void Add(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void Print() const;
  // Prints the lines of setting `topic` alone.
  void PrintTopic(const std::string& topic) const;
  const std::vector<std::string>& Lines() const { return _lines; }

 private:
  std::vector<std::string> _lines;
  std::vector<std::string> _topics;  // beside _lines
  const char* _topic = "";
};
