// Where the configuration is, and the flags of the command line.
#pragma once

#include <cstddef>

#include "settings.h"

constexpr const char* kConfigFileName = "Veltrane.xml";
constexpr int kExecutablePathSize = 512;

// The command-line flags, compared whole and ignoring case; anything else is ignored.
void ReadFlags(int argc, char** argv, GlobalSettings* settings);

// The configuration file beside the executable. Writes into `path` (kExecutablePathSize
// bytes) and prints the lines about the executable and the configuration path.
void FormConfigPath(char* path);
// The pure core of FormConfigPath: the directory of `executable` followed by the file name,
// or the bare file name when there is no directory or the result would not fit.
void ConfigPathFor(const char* executable, char* path, size_t size);
