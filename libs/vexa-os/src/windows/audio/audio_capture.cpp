#include "windows/audio/audio_capture.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "vexa/base/log.h"
#include "windows/audio/capture_stream.h"

namespace vexa_os::windows::audio {
namespace {

constexpr std::string_view kTarget = "vexa_os::windows::audio";
constexpr std::chrono::milliseconds kRetryStep{50};
constexpr int kRetrySteps = 10;
// How often start_audio looks at the clock while it waits; the clock may be virtual.
constexpr std::chrono::milliseconds kAnswerPoll{5};

// Thread: any (internally locked).
// The capture thread's one answer to start_audio, and whether the thread has ended.
class StartAnswer {
 public:
  void send(vexa::Status answer) {
    std::lock_guard lock(mutex_);
    if (answer_) return;
    answer_ = std::move(answer);
    changed_.notify_all();
  }
  void end() {
    std::lock_guard lock(mutex_);
    ended_ = true;
    changed_.notify_all();
  }
  // The answer, or none when the thread ended without one or the deadline passed.
  std::optional<vexa::Status> wait(vexa::Clock& clock, vexa::Instant deadline) {
    std::unique_lock lock(mutex_);
    while (!answer_ && !ended_ && clock.now() < deadline) {
      changed_.wait_for(lock, kAnswerPoll);
    }
    return answer_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<vexa::Status> answer_;
  bool ended_ = false;
};

void audio_capture_loop(facade::AudioApi& api, vexa::Clock& clock, const AudioSink& sink,
                        StartAnswer& answer, std::stop_token stop) {
  api.co_initialize_multithreaded();
  const auto task = api.av_set_mm_thread_characteristics(u"Pro Audio");
  bool answered = false;
  bool retrying = false;  // inside a run of failed opens
  while (!stop.stop_requested()) {
    auto stream = CaptureStream::open(api, clock);
    if (!stream) {
      if (!answered) {
        answer.send(vexa::fail("{}", stream.error()));
        break;
      }
      if (!retrying) vexa::log::info(kTarget, "sonido: {}: se reintenta", stream.error());
      retrying = true;
      for (int i = 0; i < kRetrySteps && !stop.stop_requested(); ++i) clock.sleep_for(kRetryStep);
      continue;
    }
    retrying = false;
    if (!answered) {
      answer.send({});
      answered = true;
    }
    if (stop.stop_requested()) break;
    const auto reason = (*stream)->run(sink, stop);
    if (!reason) break;
    vexa::log::info(kTarget, "sonido: {}: se abre de nuevo", *reason);
  }
  if (task) api.av_revert_mm_thread_characteristics(*task);
  api.co_uninitialize();
}

}  // namespace

vexa::Result<vexa::WorkerHandle> start_audio(facade::AudioApi& api, vexa::Clock& clock,
                                             AudioSink sink) {
  const vexa::Instant deadline = clock.now() + kStartAnswerTimeout;
  auto answer = std::make_shared<StartAnswer>();
  auto worker = vexa::WorkerHandle::spawn(
      "vexa-sonido", [&api, &clock, answer, sink = std::move(sink)](std::stop_token stop) {
        audio_capture_loop(api, clock, sink, *answer, std::move(stop));
        answer->end();
      });
  if (!worker) return vexa::fail("{}", worker.error());

  auto result = answer->wait(clock, deadline);
  if (result && *result) return std::move(*worker);
  if (result) {
    worker->stop();
    return vexa::fail("{}", result->error());
  }
  // The thread may hang inside the audio system: ask it to stop and let it end on its own.
  worker->request_stop();
  std::thread([abandoned = std::move(*worker)]() mutable { abandoned.stop(); }).detach();
  return vexa::fail("WASAPI no contestó");
}

}  // namespace vexa_os::windows::audio
