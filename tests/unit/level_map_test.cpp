// The levels a controller's slots leave with: the curve, the dimming and white adjustment it
// takes in, and the power scale.
#include "level_map.h"

#include <gtest/gtest.h>

#include <numeric>
#include <random>

#include "packet.h"
#include "packets.h"
#include "wire_form.h"

namespace {
// Levels that every rule meets: pure-white pixels, a pixel one short of white, dark and
// middle levels, and two slots left over after the last whole pixel.
Bytes Levels() {
  Bytes levels = {255, 255, 255, 255, 255, 254, 0, 1, 2, 100, 128, 200, 255, 255, 255, 17, 255, 255};
  levels.push_back(255);
  levels.push_back(255);
  return levels;
}

Bytes SlotsAfter(const LevelMap& map, const Bytes& levels) {
  Bytes bytes = E131Packet(1, static_cast<int>(levels.size()), 0);
  std::copy(levels.begin(), levels.end(), bytes.begin() + Wire::kFirstSlotOffset);
  Packet packet(bytes.data(), static_cast<int>(bytes.size()));
  map.Apply(&packet);
  return Bytes(packet.Slots(), packet.Slots() + packet.SlotCount());
}

// Without a curve the map must dim exactly as the packet's own adjustment, which every
// controller without a budget still uses.
TEST(LevelMap, WithoutACurveItDimsAndWhitensAsTheWireFormAlwaysHas) {
  for (auto [brightness, white] :
       {std::pair{255, 255}, {128, 255}, {0, 255}, {255, 200}, {254, 100}, {300, 100}, {-4, 255}, {255, 0}}) {
    Bytes levels = Levels();
    Bytes bytes = E131Packet(1, static_cast<int>(levels.size()), 0);
    std::copy(levels.begin(), levels.end(), bytes.begin() + Wire::kFirstSlotOffset);
    Packet adjusted(bytes.data(), static_cast<int>(bytes.size()));
    adjusted.AdjustData(brightness, white);
    EXPECT_EQ(SlotsAfter(LevelMap(0, brightness, white), levels),
              Bytes(adjusted.Slots(), adjusted.Slots() + adjusted.SlotCount()))
        << brightness << " " << white;
  }
}

TEST(LevelMap, TheCurveKeepsDarkAndFullAndNeverFalls) {
  for (int gamma = 100; gamma <= 300; gamma += 5) {
    LevelTable curve = GammaCurve(gamma);
    EXPECT_EQ(curve[0], 0) << gamma;
    EXPECT_EQ(curve[255], 255) << gamma;
    EXPECT_TRUE(std::is_sorted(curve.begin(), curve.end())) << gamma;
    EXPECT_EQ(curve[254] == 255, false) << "only full stays full, which the white adjustment relies on";
  }
}

// The estimate counts what leaves: the shaped levels are the slots the map writes at full
// scale, whatever the settings; a frame that carries no levels is not curved.
TEST(LevelMap, ShapedLevelsAreTheLevelsAsTheyLeaveBeforeTheScale) {
  std::mt19937 random(5);
  for (auto [gamma, brightness, white] :
       {std::tuple{0, 255, 255}, {220, 255, 255}, {280, 128, 255}, {220, 255, 190}, {0, 255, 40}, {300, 0, 255}}) {
    for (int round = 0; round < 20; ++round) {
      Bytes levels(1 + random() % 512);
      for (uint8_t& level : levels) level = random() % 3 == 0 ? 255 : static_cast<uint8_t>(random());
      LevelMap map(gamma, brightness, white);
      Bytes shaped(levels.size());
      map.Shape(levels.data(), static_cast<int>(levels.size()), shaped.data());
      EXPECT_EQ(shaped, SlotsAfter(map, levels)) << gamma << " " << white;
    }
  }
  LevelMap curve(220, 255, 255);
  Bytes text = E131Packet(1, 4, 100);
  text[E131::kStartCodeOffset] = 0x17;
  Packet packet(text.data(), static_cast<int>(text.size()));
  int length = 0;
  const unsigned char* out = WireForm(false, false, 255, 255, 0, nullptr, nullptr, &curve).Finish(&packet, &length);
  EXPECT_EQ(out[Wire::kFirstSlotOffset], 100);
}

TEST(LevelMap, AScaleChangesTheLevelsOnlyWhereItMovesOne) {
  LevelMap map(0, 255, 255);
  EXPECT_FALSE(map.SetScale(LevelMap::kScaleOne)) << "as built";
  EXPECT_EQ(SlotsAfter(map, Levels()), Levels());
  EXPECT_TRUE(map.SetScale(LevelMap::kScaleOne / 2));
  EXPECT_FALSE(map.SetScale(LevelMap::kScaleOne / 2 + 1)) << "no level moves";
  EXPECT_EQ(SlotsAfter(map, {255, 254, 100, 1}), (Bytes{127, 127, 50, 0}));
  EXPECT_TRUE(map.SetScale(0));
  EXPECT_EQ(SlotsAfter(map, Levels()), Bytes(Levels().size(), 0));
  LevelMap whitened(0, 255, 200);
  whitened.SetScale(LevelMap::kScaleOne / 2);
  EXPECT_EQ(SlotsAfter(whitened, {255, 255, 255, 255}), (Bytes{100, 100, 100, 127})) << "the grey is scaled too";
}
}  // namespace
