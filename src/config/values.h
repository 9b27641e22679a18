// The value kinds of configuration text that more than one reader uses: numbers as the
// file writes them, ports and dotted IPv4 addresses.
#pragma once

// Integers as atoi reads them, but saturated at the int range instead of wrapping.
int ParseInteger(const char* text);
long ParseLong(const char* text);

// Whether `text` is a number from `lowest` to `highest` (at most 999999999): digits only.
bool ParseNumberIn(const char* text, int lowest, int highest, int* value);
// Whether `text` is a decimal from `lowest` to `highest` hundredths with at most two places
// ("2", "2.2", "2.20"), written to *hundredths as hundredths.
bool ParseHundredths(const char* text, int lowest, int highest, int* hundredths);
// Whether `text` is a port number: digits only, 1 to 65535.
bool ParsePort(const char* text, int* port);
// Whether `text` is a universe that E1.31 can carry data for: digits only, 1 to 63999.
bool ParseUniverse(const char* text, int* universe);
// Whether `text` is an IPv4 address written as four numbers 0 to 255 joined by dots.
bool IsDottedQuad(const char* text);
