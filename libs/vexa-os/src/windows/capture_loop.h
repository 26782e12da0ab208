#pragma once

#include <cstdint>
#include <stop_token>

#include "vexa/base/clock.h"
#include "vexa/base/result.h"
#include "vexa/base/thread.h"
#include "vexa_os/facade/d3d11.h"
#include "vexa_os/facade/dxgi.h"
#include "vexa_os/host_platform.h"

namespace vexa_os::windows {

// What a capture thread uses of Windows. Borrowed; must outlive every capture thread.
struct CaptureApi {
  facade::DisplayApi& display;
  facade::GraphicsApi& graphics;
  vexa::Clock& clock;
};

// Duplicates the output with `display_id` until `stop` is requested: scales the desktop to the
// options size, draws the pointer when asked, converts to NV12 and hands at most one frame per
// period to the sink with the rectangles changed since the previous frame. No failure ends it: a
// missing display or a failed set-up is retried every 500 ms, a failure while capturing makes a
// new set-up at once.
void capture_loop(const CaptureApi& api, std::uint32_t display_id, CaptureOptions options,
                  const FrameSink& sink, std::stop_token stop);

// Starts capture_loop on the thread "vexa-captura-{id}"; returns before the first set-up.
[[nodiscard]] vexa::Result<vexa::WorkerHandle> start_capture(const CaptureApi& api,
                                                             std::uint32_t display_id,
                                                             CaptureOptions options,
                                                             FrameSink sink);

}  // namespace vexa_os::windows
