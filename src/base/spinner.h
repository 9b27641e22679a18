// The console's activity indicator, which a sending thread draws after each burst.
#pragma once

class Spinner {
 public:
  Spinner();
  char Next();
  // Prints the next frame and moves the cursor back up onto its line, so that the next
  // frame overwrites it.
  void Draw();

 private:
  int _index;
  char _frames[4];
};
