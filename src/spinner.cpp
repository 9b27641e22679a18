// The console activity indicator that a sending thread draws after each burst.
#include "spinner.h"

Spinner::Spinner() : _index(0), _frames{'|', '/', '-', '\\'} {}

char Spinner::Next() {
  if (++_index > 3) _index = 0;
  return _frames[_index];
}
