// Defines one integer at namespace scope that starts at zero.
int x;
