#pragma once

#include <chrono>

#include "vexa/base/clock.h"
#include "vexa/base/result.h"
#include "vexa/base/thread.h"
#include "vexa_os/facade/audio.h"
#include "vexa_os/host_platform.h"

namespace vexa_os::windows::audio {

// How long start_audio waits for the capture thread's first open.
inline constexpr std::chrono::seconds kStartAnswerTimeout{5};

// Starts capturing what the PC plays on the thread "vexa-sonido": the sink gets interleaved
// stereo f32 at 48 kHz with the capture time of each block's first sample. Blocks until the
// first open answered (at most five seconds on `clock`): its failure text is the result, and
// "WASAPI no contestó" when no answer came. After that, failures re-open or retry by themselves
// until the handle is dropped. `api` and `clock` are borrowed and must outlive the thread, which
// may run on for a while after a "WASAPI no contestó".
[[nodiscard]] vexa::Result<vexa::WorkerHandle> start_audio(facade::AudioApi& api,
                                                           vexa::Clock& clock, AudioSink sink);

}  // namespace vexa_os::windows::audio
