/*
 * Decodes sound files through libsndfile and plays them on PulseAudio, driven by the calling
 * thread's GLib main loop. `PulseAudio` connects on first use and keeps the outcome. Device
 * queries and stream setup each block in `wait_for`, which turns the GLib context until an answer
 * comes or five seconds pass. Once a stream is ready, the server's write requests call `write`,
 * which pulls frames from the `Sound`'s read function until it runs short; `drain` then reports
 * the end through the stored callback.
 */
#include "platform/audio.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <glib.h>
#include <pulse/glib-mainloop.h>
#include <pulse/pulseaudio.h>
#include <sndfile.h>

#include <memory>

#include "core/base/text.hpp"

namespace qm::platform {

Result<Sound> open_sound(const std::string& path) {
    // Non-blocking, so a FIFO by a sound's name cannot hang the open.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return fail(os_error(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return fail("not a regular file");
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    SF_INFO info{};
    // SF_TRUE hands the descriptor to libsndfile, which closes it in sf_close.
    SNDFILE* f = sf_open_fd(fd, SFM_READ, &info, SF_TRUE);
    if (!f) return fail(sf_strerror(nullptr));
    if (info.frames < 0 || info.channels <= 0) {
        sf_close(f);
        return fail("no frames");
    }
    // Shared ownership lets the copyable read function keep the file open; the file is closed when
    // the last copy of `read` is gone.
    std::shared_ptr<SNDFILE> file(f, sf_close);
    Sound s;
    s.rate = info.samplerate;
    s.channels = info.channels;
    s.frames = info.frames;
    s.read = [file](float* out, size_t n) -> size_t {
        sf_count_t got = sf_readf_float(file.get(), out, static_cast<sf_count_t>(n));
        // Any count that is not positive is reported as 0.
        return got > 0 ? static_cast<size_t>(got) : 0;
    };
    return s;
}

namespace {

// How long one answer from the sound server may take before it counts as gone.
constexpr unsigned server_wait_ms = 5000;

// Runs the main loop until `done` holds or the wait is over.
template <class F>
bool wait_for(F&& done, unsigned ms = server_wait_ms) {
    bool over = false;
    // The timer only sets `over`; the loop notices it on its next check.
    guint timer = g_timeout_add(ms, [](gpointer p) -> gboolean {
        *static_cast<bool*>(p) = true;
        return G_SOURCE_REMOVE;
    }, &over);
    while (!done() && !over) g_main_context_iteration(nullptr, TRUE);
    // The timer must be removed when it has not fired, because its callback writes to the local
    // `over`, which is gone once this function returns.
    if (!over) g_source_remove(timer);
    return done();
}

struct Sink {
    uint32_t index;
    AudioDevice device;
};

class PulseAudio final : public AudioSystem {
public:
    explicit PulseAudio(std::string app_name) : app_name_(std::move(app_name)) {}

    // The stream is released before the context, and the context before the loop it runs on.
    ~PulseAudio() override {
        if (stream_) pa_stream_unref(stream_);
        if (ctx_) {
            pa_context_disconnect(ctx_);
            pa_context_unref(ctx_);
        }
        if (loop_) pa_glib_mainloop_free(loop_);
    }

    std::vector<AudioDevice> output_devices() override {
        std::vector<AudioDevice> out;
        for (auto& s : sinks()) out.push_back(s.device);
        return out;
    }

    bool answers() override { return connect(); }

    std::optional<AudioDevice> default_output() override {
        if (!connect()) return std::nullopt;
        struct Q {
            bool done = false;
            std::string name;
        } q;
        pa_operation* op = pa_context_get_server_info(ctx_, [](pa_context*, const pa_server_info* i, void* p) {
            auto* out = static_cast<Q*>(p);
            if (i && i->default_sink_name) out->name = i->default_sink_name;
            out->done = true;
        }, &q);
        // An empty default name, a failed query or a timeout all give no device.
        if (!finish(op, q.done) || q.name.empty()) return std::nullopt;
        for (auto& s : sinks())
            if (s.device.uid == q.name) return s.device;
        return std::nullopt;
    }

    bool start(const Sound& sound, float volume, const std::optional<std::string>& uid,
               std::function<void()> on_end) override {
        if (!connect()) return false;
        // Only one sound plays at a time: a stream still running is cut off here.
        if (stream_) {
            pa_stream_disconnect(stream_);
            pa_stream_unref(stream_);
            stream_ = nullptr;
        }
        pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, static_cast<uint32_t>(sound.rate),
                            static_cast<uint8_t>(std::clamp(sound.channels, 0, 255))};
        if (sound.channels > int(PA_CHANNELS_MAX) || !pa_sample_spec_valid(&spec)) return false;
        pa_channel_map map;
        pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT);
        stream_ = pa_stream_new(ctx_, "chime", &spec, &map);
        if (!stream_) return false;
        // Only a pointer is kept, which is why the sound must outlive playback.
        sound_ = &sound;
        ended_ = false;
        on_end_ = std::move(on_end);
        pa_stream_set_write_callback(stream_, [](pa_stream*, size_t n, void* p) {
            static_cast<PulseAudio*>(p)->write(n);
        }, this);

        pa_cvolume cv;
        pa_cvolume_set(&cv, spec.channels, pa_sw_volume_from_linear(std::clamp(volume, 0.0f, 1.0f)));
        // A short target buffer: the chime should be heard as soon as it is asked for.
        pa_buffer_attr attr;
        attr.maxlength = static_cast<uint32_t>(-1);
        // The target buffer is 50 ms in bytes: 48 kHz stereo floats give 2400 frames of 8 bytes,
        // or 19200 bytes. Fields set to -1 leave the choice to the server.
        attr.tlength = static_cast<uint32_t>(pa_usec_to_bytes(50 * PA_USEC_PER_MSEC, &spec));
        attr.prebuf = static_cast<uint32_t>(-1);
        attr.minreq = static_cast<uint32_t>(-1);
        attr.fragsize = static_cast<uint32_t>(-1);
        if (pa_stream_connect_playback(stream_, uid ? uid->c_str() : nullptr, &attr, PA_STREAM_ADJUST_LATENCY, &cv,
                                       nullptr) < 0)
            return false;
        auto state = [this] { return pa_stream_get_state(stream_); };
        // Blocks until the stream is ready, has failed or terminated, or the wait runs out.
        wait_for([&] { return state() != PA_STREAM_CREATING && state() != PA_STREAM_UNCONNECTED; });
        if (state() != PA_STREAM_READY) {
            // The callback is cleared first, so `write` is not called for a stream that is being
            // torn down.
            pa_stream_set_write_callback(stream_, nullptr, nullptr);
            pa_stream_disconnect(stream_);
            pa_stream_unref(stream_);
            stream_ = nullptr;
            return false;
        }
        return true;
    }

private:
    bool connect() {
        // The first outcome is kept: this object never tries a failed connection again.
        if (tried_) return ready_;
        tried_ = true;
        loop_ = pa_glib_mainloop_new(nullptr);
        if (!loop_) return false;
        ctx_ = pa_context_new(pa_glib_mainloop_get_api(loop_), app_name_.c_str());
        // Never start a sound server of our own: no server means no devices.
        if (!ctx_ || pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return false;
        auto state = [this] { return pa_context_get_state(ctx_); };
        // Stops waiting at ready or at any failed or terminated state.
        wait_for([&] { return state() == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state()); });
        ready_ = state() == PA_CONTEXT_READY;
        return ready_;
    }

    // Waits for an operation's answer; false when it failed or never came.
    bool finish(pa_operation* op, const bool& done) {
        if (!op) return false;
        // Success needs the callback to have run; an operation that ended without it counts as
        // failed.
        bool ok = wait_for([&] { return done || pa_operation_get_state(op) != PA_OPERATION_RUNNING; }) && done;
        // Cancelling stops the callback from running later against the local answer, which is gone
        // after return.
        if (!ok) pa_operation_cancel(op);
        pa_operation_unref(op);
        return ok;
    }

    std::vector<Sink> sinks() {
        // A successful listing is kept from then on; until one succeeds, each call asks again and
        // returns the empty list.
        if (listed_ || !connect()) return sinks_;
        struct Q {
            bool done = false;
            std::vector<Sink> found;
        } q;
        pa_operation* op = pa_context_get_sink_info_list(ctx_, [](pa_context*, const pa_sink_info* i, int eol, void* p) {
            auto* out = static_cast<Q*>(p);
            if (eol != 0) {
                out->done = true;
                return;
            }
            // Sinks without a name are skipped, since the name serves as the device's uid.
            if (!i->name || !*i->name) return;
            std::string desc = i->description ? i->description : "";
            out->found.push_back({i->index, {i->name, desc.empty() ? "unnamed" : desc}});
        }, &q);
        if (finish(op, q.done)) {
            // Sorted by sink index, the order in which devices are listed.
            std::sort(q.found.begin(), q.found.end(), [](const Sink& a, const Sink& b) { return a.index < b.index; });
            sinks_ = std::move(q.found);
            listed_ = true;
        }
        return sinks_;
    }

    // Decodes what the server asks for straight into its buffer; at the
    // sound's end the stream drains and the end is reported.
    void write(size_t n) {
        // Bytes per frame: one 4-byte float per channel, e.g. 8 for stereo.
        const size_t frame = sizeof(float) * static_cast<size_t>(sound_->channels);
        while (!ended_ && n >= frame) {
            void* buf = nullptr;
            // Asks only for whole frames: 4100 bytes of stereo round down to 4096 bytes, or 512
            // frames.
            size_t len = n - n % frame;
            // The server may hand back a different length, so the frame count is worked out from
            // `len` again.
            if (pa_stream_begin_write(stream_, &buf, &len) < 0 || !buf) return;
            size_t want = len / frame;
            if (want == 0) {
                pa_stream_cancel_write(stream_);
                return;
            }
            size_t got = sound_->read(static_cast<float*>(buf), want);
            // Nothing was decoded, so the reserved buffer is given back unwritten.
            if (got == 0) pa_stream_cancel_write(stream_);
            else if (pa_stream_write(stream_, buf, got * frame, nullptr, 0, PA_SEEK_RELATIVE) < 0) return;
            // A short read means the sound has ended or failed to decode, so nothing more is
            // written and the stream drains.
            if (got < want) {
                ended_ = true;
                drain();
                return;
            }
            n -= got * frame;
        }
    }

    void drain() {
        pa_operation* op = pa_stream_drain(stream_, [](pa_stream*, int ok, void* p) {
            auto* self = static_cast<PulseAudio*>(p);
            // `on_end` runs only when the drain succeeded.
            if (ok && self->on_end_) self->on_end_();
        }, this);
        // Only this reference to the operation is dropped; the drain callback can still come.
        if (op) pa_operation_unref(op);
    }

    std::string app_name_;
    pa_glib_mainloop* loop_ = nullptr;
    pa_context* ctx_ = nullptr;
    bool tried_ = false;
    bool ready_ = false;
    bool listed_ = false;
    std::vector<Sink> sinks_;
    pa_stream* stream_ = nullptr;
    const Sound* sound_ = nullptr;
    bool ended_ = false;
    std::function<void()> on_end_;
};

}  // namespace

std::unique_ptr<AudioSystem> pulse_audio(const std::string& app_name) {
    // Nothing connects here; the server is first contacted by whichever method is called first.
    return std::make_unique<PulseAudio>(app_name);
}

}  // namespace qm::platform
