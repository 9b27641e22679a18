// A controller's settings: read from its element, and compared between two readings.
#pragma once

#include "configuration.h"
#include "setting_row.h"

// Reads the settings of the controller element `element` into `controller`.
void ReadControllerSettings(const tinyxml2::XMLElement* element, ControllerConfig* controller,
                            const ReadingContext& context);

// Whether two readings of a controller agree on every setting: a reload then keeps it.
bool SameControllerSettings(const ControllerSettings& a, const ControllerSettings& b);
