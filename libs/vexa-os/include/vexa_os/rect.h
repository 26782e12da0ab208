#pragma once

#include "vexa_remote/region.h"

namespace vexa_os {

// The shared pixel rectangle (x, y, w, h, 8 bytes packed).
using Rect = vexa_remote::region::Rect;

}  // namespace vexa_os
