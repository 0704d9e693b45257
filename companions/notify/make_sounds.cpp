// Writes the notify app's chimes (QmInput, QmDone, QmNag) as AIFF files into
// the folder given, so the bundle ships them without binary files in the tree.
// Each is a few plucked notes: a sine with two soft overtones and a quick decay.
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include <sndfile.h>

namespace {

constexpr int rate = 44100;
constexpr double peak = 0.5;  // headroom, and a level tests can compare against

struct Note {
    double hz;
    double start;   // seconds
    double length;  // seconds
};

std::vector<float> render(const std::vector<Note>& notes) {
    double end = 0;
    for (const auto& n : notes) end = std::max(end, n.start + n.length);
    std::vector<double> mix(static_cast<size_t>(end * rate) + 1, 0.0);
    for (const auto& n : notes) {
        size_t first = static_cast<size_t>(n.start * rate);
        size_t count = static_cast<size_t>(n.length * rate);
        for (size_t i = 0; i < count && first + i < mix.size(); ++i) {
            double t = double(i) / rate;
            double attack = std::min(1.0, t / 0.004);
            double release = std::min(1.0, (n.length - t) / 0.01);
            double env = attack * release * std::exp(-t * 6.0);
            double w = 2 * M_PI * n.hz * t;
            mix[first + i] += env * (std::sin(w) + 0.3 * std::sin(2 * w) + 0.1 * std::sin(3 * w));
        }
    }
    double top = 0;
    for (double v : mix) top = std::max(top, std::abs(v));
    std::vector<float> out(mix.size());
    for (size_t i = 0; i < mix.size(); ++i) out[i] = static_cast<float>(top > 0 ? mix[i] / top * peak : 0);
    return out;
}

bool write(const std::string& path, const std::vector<float>& samples) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = 1;
    info.format = SF_FORMAT_AIFF | SF_FORMAT_PCM_16;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!f) {
        std::fprintf(stderr, "%s: %s\n", path.c_str(), sf_strerror(nullptr));
        return false;
    }
    bool ok = sf_writef_float(f, samples.data(), static_cast<sf_count_t>(samples.size())) ==
              static_cast<sf_count_t>(samples.size());
    sf_close(f);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 2;
    }
    std::string dir = argv[1];
    // An agent asks something: two quick high notes.
    bool ok = write(dir + "/QmInput.aiff", render({{1318.5, 0.0, 0.12}, {1318.5, 0.15, 0.2}}));
    // An agent finished: a rising fourth.
    ok = write(dir + "/QmDone.aiff", render({{784.0, 0.0, 0.14}, {1046.5, 0.12, 0.3}})) && ok;
    // A reminder: a falling pair, lower.
    ok = write(dir + "/QmNag.aiff", render({{659.3, 0.0, 0.14}, {493.9, 0.14, 0.3}})) && ok;
    return ok ? 0 : 1;
}
