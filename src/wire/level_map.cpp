// The levels a controller's slots leave with.
#include "level_map.h"

#include <algorithm>
#include <cmath>

#include "packet.h"

LevelTable GammaCurve(int gammaHundredths) {
  LevelTable curve{};
  double gamma = gammaHundredths / 100.0;
  for (int level = 0; level < E131::kFullLevel + 1; ++level) {
    // Both ends stay fixed, 0 at 0 and 255 at 255, while levels between sink as gamma grows: with
    // 200, level 128 gives 255 x (128 / 255)^2 = 64.25, stored as 64.
    curve[level] =
        static_cast<unsigned char>(std::lround(E131::kFullLevel * std::pow(level / double{E131::kFullLevel}, gamma)));
  }
  return curve;
}

LevelMap::LevelMap(int gammaHundredths, int brightness, int white)
    : _whitePixels(brightness >= E131::kFullLevel && white != E131::kFullLevel), _white(white) {
  // A gamma of 1 draws the straight line.
  LevelTable curve = GammaCurve(gammaHundredths == 0 ? 100 : gammaHundredths);
  // Dimmed as the wire form dims: rounded down, nothing below 0 or above full.
  int dim = brightness < 0 ? 0 : brightness > E131::kFullLevel ? E131::kFullLevel : brightness;
  _shapedPlain = true;
  for (int level = 0; level < E131::kFullLevel + 1; ++level) {
    _shaped[level] = static_cast<unsigned char>(curve[level] * dim / E131::kFullLevel);
    _shapedPlain = _shapedPlain && _shaped[level] == level;
  }
  // Fills _levels, _scaledWhite and _plain from _shaped, so it must follow the loop.
  SetScale(kScaleOne);
}

void LevelMap::Shape(const unsigned char* slots, int count, unsigned char* into) const {
  // With no curve, dimming or white adjustment this copy is already the result; otherwise the
  // levels are mapped in place.
  std::copy_n(slots, count, into);
  int slot = 0;
  if (_whitePixels) {
    constexpr int kPixel = E131::kSlotsPerPixel;
    for (; slot + kPixel <= count; slot += kPixel) {
      unsigned char* pixel = into + slot;
      // Decided before the loop below overwrites the three levels it looks at.
      bool white = pixel[0] == E131::kFullLevel && pixel[1] == E131::kFullLevel && pixel[2] == E131::kFullLevel;
      for (int i = 0; i < kPixel; ++i) pixel[i] = white ? static_cast<unsigned char>(_white) : _shaped[pixel[i]];
    }
  }
  // After the pixel loop only the one or two slots short of a whole pixel remain; without that
  // loop, all of them.
  if (!_shapedPlain) MapBytes(_shaped, into + slot, count - slot);
}

bool LevelMap::SetScale(uint32_t scale) {
  _scale = scale > kScaleOne ? kScaleOne : scale;
  LevelTable levels{};
  // A white adjustment rules out the shortcut in Apply even where the table maps each level to
  // itself.
  _plain = !_whitePixels;
  for (int level = 0; level < E131::kFullLevel + 1; ++level) {
    levels[level] = Scaled(_shaped[level]);
    _plain = _plain && levels[level] == level;
  }
  unsigned char scaledWhite = Scaled(_white);
  // A new scale need not change a level: 32768 and 32769 both take 255 to 127, and the result is
  // then false. The white level counts only where Apply would use it.
  bool changed = levels != _levels || (_whitePixels && scaledWhite != _scaledWhite);
  _levels = levels;
  _scaledWhite = scaledWhite;
  return changed;
}

void LevelMap::Apply(Packet* packet) const {
  if (_plain) return;
  unsigned char* slots = packet->Slots();
  int count = packet->SlotCount();
  int slot = 0;
  if (_whitePixels) {
    constexpr int kPixel = E131::kSlotsPerPixel;
    for (; slot + kPixel <= count; slot += kPixel) {
      unsigned char* pixel = slots + slot;
      if (pixel[0] == E131::kFullLevel && pixel[1] == E131::kFullLevel && pixel[2] == E131::kFullLevel) {
        pixel[0] = pixel[1] = pixel[2] = _scaledWhite;
      } else {
        pixel[0] = _levels[pixel[0]];
        pixel[1] = _levels[pixel[1]];
        pixel[2] = _levels[pixel[2]];
      }
    }
  }
  // Of 512 slots, 170 pixels cover 510, leaving two for the table alone.
  MapBytes(_levels, slots + slot, count - slot);
}
