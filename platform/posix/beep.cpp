// The tone on Linux: a sine played through the sound server's simple client
// library. The library is opened only when a tone is due and a server seems to be
// running, so the program never links a sound library and a headless run pays
// nothing for it.
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "platform/posix/file_system.h"
#include "platform/posix/tuning.h"

namespace {

// The parts of the client library's interface that the tone uses, declared here so
// that building needs no sound headers.
struct SampleSpec {
  int format;  // 3: signed 16-bit little-endian
  std::uint32_t rate;
  std::uint8_t channels;
};
struct BufferAttributes {
  std::uint32_t maxlength, tlength, prebuf, minreq, fragsize;
};
constexpr int kSampleS16Le = 3;
constexpr int kStreamPlayback = 1;
constexpr std::uint32_t kServerDefault = static_cast<std::uint32_t>(-1);

using SimpleNew = void* (*)(const char* server, const char* name, int direction, const char* device,
                            const char* streamName, const SampleSpec* spec, const void* channelMap,
                            const BufferAttributes* attributes, int* error);
using SimpleWrite = int (*)(void* stream, const void* data, std::size_t bytes, int* error);
using SimpleDrain = int (*)(void* stream, int* error);
using SimpleFree = void (*)(void* stream);

constexpr std::uint32_t kRate = 44100;

bool SoundServerSeemsPresent() {
  const char* server = std::getenv("PULSE_SERVER");
  if (server != nullptr && *server != '\0') return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime == '\0') return false;
  const std::string socket = std::string(runtime) + "/pulse/native";
  return access(socket.c_str(), F_OK) == 0;
}

// `milliseconds` of a sine at `frequency`, softened at both ends so it does not click.
std::vector<std::int16_t> SineSamples(int frequency, int milliseconds) {
  const std::size_t count = static_cast<std::size_t>(kRate) * milliseconds / 1000;
  const std::size_t ramp = std::min<std::size_t>(count / 2, kRate / 200);
  std::vector<std::int16_t> samples(count);
  for (std::size_t i = 0; i < count; ++i) {
    double level = 0.3;
    if (i < ramp) level *= static_cast<double>(i) / ramp;
    if (count - i < ramp) level *= static_cast<double>(count - i) / ramp;
    const double phase = 2 * std::numbers::pi * frequency * static_cast<double>(i) / kRate;
    samples[i] = static_cast<std::int16_t>(level * 32767 * std::sin(phase));
  }
  return samples;
}

// Plays the tone and waits until it has sounded; false when the library or the
// server cannot play it.
bool PlayTone(int frequency, int milliseconds) {
  // Kept open once opened: the library does not unload cleanly.
  void* library = dlopen("libpulse-simple.so.0", RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return false;
  const auto simpleNew = reinterpret_cast<SimpleNew>(dlsym(library, "pa_simple_new"));
  const auto simpleWrite = reinterpret_cast<SimpleWrite>(dlsym(library, "pa_simple_write"));
  const auto simpleDrain = reinterpret_cast<SimpleDrain>(dlsym(library, "pa_simple_drain"));
  const auto simpleFree = reinterpret_cast<SimpleFree>(dlsym(library, "pa_simple_free"));
  if (!simpleNew || !simpleWrite || !simpleDrain || !simpleFree) return false;

  const SampleSpec spec{kSampleS16Le, kRate, 1};
  // A short target buffer: with the server's default of two seconds a sink that
  // plays nothing would hold the drain for that long.
  const BufferAttributes attributes{kServerDefault,
                                    kRate * 2 * tuning::kToneBufferMilliseconds / 1000,
                                    kServerDefault, kServerDefault, kServerDefault};
  int error = 0;
  void* stream = simpleNew(nullptr, "tervik", kStreamPlayback, nullptr, "beep", &spec, nullptr,
                           &attributes, &error);
  if (stream == nullptr) return false;
  const std::vector<std::int16_t> samples = SineSamples(frequency, milliseconds);
  const bool played =
      simpleWrite(stream, samples.data(), samples.size() * sizeof samples[0], &error) == 0 &&
      simpleDrain(stream, &error) == 0;
  simpleFree(stream);
  return played;
}

}  // namespace

void PosixFileSystem::Beep(int frequency, int milliseconds) {
  if (frequency <= 0 || milliseconds <= 0) return;
  if (!SoundServerSeemsPresent()) {
    if (bellFallback_) bellFallback_();
    return;
  }
  // Some sinks (a null sink among them) take their data in blocks of seconds, and
  // the library call waits for them; the tone therefore plays on its own thread, and
  // the run goes on once the tone's time and a little more have passed.
  std::promise<bool> played;
  std::future<bool> outcome = played.get_future();
  std::thread([frequency, milliseconds, played = std::move(played)]() mutable {
    played.set_value(PlayTone(frequency, milliseconds));
  }).detach();
  const auto deadline = std::chrono::milliseconds(milliseconds) + tuning::kToneGrace;
  if (outcome.wait_for(deadline) == std::future_status::ready && !outcome.get() && bellFallback_) {
    bellFallback_();
  }
}
