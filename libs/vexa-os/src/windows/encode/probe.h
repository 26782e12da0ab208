#pragma once

#include <vector>

#include "vexa_os/facade/dxgi.h"
#include "vexa_os/facade/media_foundation.h"
#include "vexa_os/host_platform.h"

namespace vexa_os::windows::encode {

// The codecs that every adapter driving a display can encode in hardware, HEVC first.
[[nodiscard]] std::vector<Codec> probe_hardware_codecs(facade::DisplayApi& display,
                                                       facade::MediaFoundationApi& media);

// The probe's result, made by the first call in the process and copied out afterwards.
[[nodiscard]] std::vector<Codec> hardware_codecs(facade::DisplayApi& display,
                                                 facade::MediaFoundationApi& media);

}  // namespace vexa_os::windows::encode
