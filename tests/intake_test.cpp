// Defines one integer at namespace scope, zero-initialized before main runs.
int x;
