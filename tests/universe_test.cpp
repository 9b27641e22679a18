// Defines one global integer, which is zero when the program starts.
int x;
