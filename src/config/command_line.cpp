// Where the configuration is, and the flags of the command line.
#include "command_line.h"

#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

// Turns the command line into three switches and works out where the configuration file lies.
// FormConfigPath asks the kernel for the executable's path and hands it to ConfigPathFor, which
// swaps the program's name for the file's; an unusable path becomes an empty string and so ends as
// the bare file name.
void ReadFlags(int argc, char** argv, GlobalSettings* settings) {
  for (int i = 1; i < argc; ++i) {
    if (strcasecmp(argv[i], "-d") == 0) settings->debug = true;
    if (strcasecmp(argv[i], "-q") == 0) settings->quiet = true;
    if (strcasecmp(argv[i], "-s") == 0) settings->statistics = true;
  }
}

void ConfigPathFor(const char* executable, char* path, size_t size) {
  const char* slash = strrchr(executable, '/');
  size_t directory = slash == nullptr ? 0 : static_cast<size_t>(slash - executable) + 1;
  // Directory, name and terminator must all fit, or the directory is dropped whole, never cut.
  if (directory + strlen(kConfigFileName) + 1 > size) directory = 0;
  memmove(path, executable, directory);
  snprintf(path + directory, size - directory, "%s", kConfigFileName);
}

void FormConfigPath(char* path) {
  char executable[kExecutablePathSize];
  // The byte held back is for the terminator, which readlink does not write.
  ssize_t length = readlink("/proc/self/exe", executable, sizeof executable - 1);
  if (length < 0) {
    printf("Error reading the executable path : %d. Looking for %s in the working directory.\n", errno,
           kConfigFileName);
    length = 0;
  } else if (length == static_cast<ssize_t>(sizeof executable - 1)) {
    // readlink truncates silently: a path that fills the buffer may be cut short.
    printf("The executable path is longer than %d characters. Looking for %s in the working directory.\n",
           kExecutablePathSize - 2, kConfigFileName);
    length = 0;
  }
  executable[length] = '\0';
  if (length > 0) printf("Runnning %s\n", executable);
  ConfigPathFor(executable, path, kExecutablePathSize);
  printf("Config file %s\n", path);
}
