// The console activity indicator that a sending thread draws after each burst.
#pragma once

class Spinner {
 public:
  Spinner();
  char Next();

 private:
  int _index;
  char _frames[4];
};
