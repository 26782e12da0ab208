#pragma once

#include "vexa/base/clock.h"
#include "vexa_os/facade/audio.h"
#include "vexa_os/facade/clipboard.h"
#include "vexa_os/facade/d3d11.h"
#include "vexa_os/facade/media_foundation.h"
#include "vexa_os/facade/input.h"
#include "vexa_os/facade/device.h"
#include "vexa_os/facade/display_config.h"
#include "vexa_os/facade/driver_setup.h"
#include "vexa_os/facade/dxgi.h"
#include "vexa_os/facade/elevation.h"
#include "vexa_os/facade/process.h"
#include "vexa_os/facade/registry.h"
#include "vexa_os/facade/window.h"

namespace vexa_os::facade {

// The Windows operations the platform logic calls, split by subsystem, with the clock its waits
// and sleeps use. Everything is borrowed and must outlive the logic that holds this.
struct WindowsApi {
  DisplayApi& display;
  DisplayConfigApi& display_config;
  DeviceApi& device;
  WindowApi& windows;
  RegistryApi& registry;
  ProcessApi& process;
  InputApi& input;
  ClipboardApi& clipboard;
  AudioApi& audio;
  GraphicsApi& graphics;
  MediaFoundationApi& media;
  ElevationApi& elevation;
  DriverSetupApi& driver_setup;
  vexa::Clock& clock;
};

}  // namespace vexa_os::facade
