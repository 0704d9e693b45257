#pragma once
// The chime's sound output: output devices and one-shot playback. On Linux the
// devices are PulseAudio sinks (uid = sink name, name = its description, in
// sink index order; monitors and sources are not output devices) and sounds
// are decoded by libsndfile. Everything runs on the GLib main loop of the
// calling thread.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/result.hpp"

namespace qm::platform {

struct AudioDevice {
    std::string uid;
    std::string name;
    bool operator==(const AudioDevice&) const = default;
};

// A sound file open for playing. Its frames are decoded as the sound server
// asks for them, so however long the file, only a buffer's worth is held.
struct Sound {
    int rate = 0;
    int channels = 0;
    int64_t frames = 0;   // as the file's header says
    // Decodes up to n frames of interleaved float samples into `out`; fewer
    // at the end of the sound, 0 past it or on a decoding error.
    std::function<size_t(float* out, size_t n)> read;
    double seconds() const { return rate > 0 ? double(frames) / rate : 0.0; }
};

// Opens a regular file (AIFF, CAF, WAV, FLAC, ...) for decoding; anything else
// is refused without blocking on it. The error is the decoder's text.
Result<Sound> open_sound(const std::string& path);

// The platform's sound system. Tests swap in a fake.
struct AudioSystem {
    virtual ~AudioSystem() = default;
    // Devices with output, in the system's order; empty when the server cannot be asked.
    virtual std::vector<AudioDevice> output_devices() = 0;
    // The device sounds go to by default, when the server names one it lists.
    virtual std::optional<AudioDevice> default_output() = 0;
    // Whether a sound server answers at all.
    virtual bool answers() = 0;
    // Starts playing `sound` (which must outlive the playback) at a linear
    // volume 0-1 on the device with that uid, or the server's default without
    // one. False when the server refuses. `on_end` runs on the main loop once
    // every frame has been played.
    virtual bool start(const Sound& sound, float volume, const std::optional<std::string>& uid,
                       std::function<void()> on_end) = 0;
};

// PulseAudio through the GLib main loop. Never starts a sound server: with
// none running, no devices are listed and nothing starts.
std::unique_ptr<AudioSystem> pulse_audio(const std::string& app_name);

}  // namespace qm::platform
