// The lines that reading the configuration would print.
#include "echo.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

void Echo::Add(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  char line[2048];
  // The analyzer takes a va_list handed on after va_start for an uninitialized one.
  int length = vsnprintf(line, sizeof line, format, arguments);  // NOLINT(clang-analyzer-valist.Uninitialized)
  va_end(arguments);
  if (length < 0) return;
  _lines.emplace_back(line, std::min<size_t>(static_cast<size_t>(length), sizeof line - 1));
  _lines.back() += '\n';
  _topics.emplace_back(_topic);
}

void Echo::Print() const {
  for (const std::string& line : _lines) fputs(line.c_str(), stdout);
}

void Echo::PrintTopic(const std::string& topic) const {
  for (size_t i = 0; i < _lines.size(); ++i) {
    if (_topics[i] == topic) fputs(_lines[i].c_str(), stdout);
  }
}
