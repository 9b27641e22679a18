// The levels a controller's slots leave with: its gamma curve, then its dimming and white
// adjustment, then its power scale, folded into one table so that a hand-out maps each slot
// with one look-up.
#pragma once

#include <cstdint>

#include "byte_table.h"

class Packet;

// round(255 x (v / 255)^gamma) for every level v, with gamma in hundredths (100 to 300).
LevelTable GammaCurve(int gammaHundredths);

class LevelMap {
 public:
  // The power scale, in parts of kScaleOne: kScaleOne dims nothing.
  static constexpr uint32_t kScaleOne = 1u << 16;

  // `gammaHundredths` 0 draws no curve; brightness and white adjustment as the wire form
  // takes them.
  LevelMap(int gammaHundredths, int brightness, int white);

  // Writes into `into` the levels that `count` slots of levels leave with before the power
  // scale, which then takes each to (level x scale) / kScaleOne: what a controller's estimate
  // counts.
  void Shape(const unsigned char* slots, int count, unsigned char* into) const;
  // Sets the power scale, at most kScaleOne; returns whether any level now leaves otherwise.
  bool SetScale(uint32_t scale);
  uint32_t Scale() const { return _scale; }
  // Maps the slots of `packet`, a frame of levels: its start code stays 0.
  void Apply(Packet* packet) const;

 private:
  unsigned char Scaled(int level) const { return static_cast<unsigned char>((level * _scale) >> 16); }

  LevelTable _shaped{};  // gamma, then dimming: the levels before the scale
  LevelTable _levels{};  // and then the scale
  bool _shapedPlain;     // the curve and the dimming change nothing
  // At full brightness with a white adjustment, a pixel whose three levels are all full
  // leaves as the adjustment: the curve keeps full at full, so the received levels tell.
  bool _whitePixels;
  int _white;
  unsigned char _scaledWhite = 0;
  uint32_t _scale = kScaleOne;
  bool _plain = true;  // Apply changes nothing
};
