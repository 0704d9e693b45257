// The chime's start-up: from starting `QuiltmarkNotify --play QmDone` to its
// first audio frame arriving at the sink, read back from the sink's monitor of
// a private PulseAudio with a null sink; and the program's peak resident
// memory for --play and --devices. Prints the median and the worst of many runs.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <pulse/simple.h>

// Passed to posix_spawn as the child's environment, so each app run inherits the PULSE_SERVER and
// PULSE_COOKIE values that main sets before the first spawn.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
// Count of timed runs; the play loop actually starts the app runs + 1 times, because run 0 is set
// apart as the cold run.
constexpr int runs = 20;
constexpr unsigned rate = 44100;
// At 44100 frames per second, 44 mono float frames last about 0.998 ms; as the fragment size this
// is 44 × 4 = 176 bytes.
constexpr size_t chunk = 44;  // 1 ms per monitor read

// QM_BUILD_DIR must be defined when this file is compiled; the helper is started by this absolute
// path, not looked up on PATH.
const std::string app = std::string(QM_BUILD_DIR) +
                        "/quiltmark.app/Contents/Helpers/QuiltmarkNotify.app/Contents/MacOS/QuiltmarkNotify";

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "bench_notify: %s\n", what.c_str());
    std::exit(1);
}

// start is stamped just before posix_spawn, so each measured time includes creating the process.
struct Run {
    pid_t pid;
    Clock::time_point start;
};

// argv[0] is the app path itself; stdout and stderr go to /dev/null so the app's output does not
// mix with the report, and a spawn failure ends the bench.
Run spawn(const std::vector<std::string>& args) {
    std::vector<char*> argv{const_cast<char*>(app.c_str())};
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    Run r{0, Clock::now()};
    if (posix_spawn(&r.pid, app.c_str(), &fa, nullptr, argv.data(), environ) != 0) die("cannot start " + app);
    posix_spawn_file_actions_destroy(&fa);
    return r;
}

// Peak resident memory of the run in KiB.
long reap(pid_t pid) {
    int status = 0;
    rusage ru{};
    // wait4 blocks until this child exits and fills rusage for that child alone; on Linux
    // ru_maxrss is in KiB, which callers divide by 1024 to get MiB.
    if (::wait4(pid, &status, 0, &ru) < 0) die("wait4");
    // A signal or a nonzero exit ends the bench, so a failed chime never counts as a time.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("the app failed");
    return ru.ru_maxrss;
}

// Takes the upper middle of an even count: with runs = 20, index 10 of the sorted values. The
// vector must be non-empty.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main() {
    char tmpl[] = "/tmp/qmbn-XXXXXX";
    if (!::mkdtemp(tmpl)) die("mkdtemp");
    std::string dir = tmpl;
    std::string socket = dir + "/native";
    // Server script: anonymous clients on the private socket, a null sink named bench, made the
    // default so the app plays into it.
    std::string pa = dir + "/server.pa";
    FILE* f = std::fopen(pa.c_str(), "w");
    std::fprintf(f,
                 "load-module module-native-protocol-unix auth-anonymous=1 socket=%s\n"
                 "load-module module-null-sink sink_name=bench sink_properties=device.description=Bench\n"
                 "set-default-sink bench\n",
                 socket.c_str());
    std::fclose(f);
    pid_t server = ::fork();
    // The server child keeps its files in the temp directory and is pointed at a bus socket path
    // that does not exist.
    if (server == 0) {
        ::setenv("HOME", dir.c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
        ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent", 1);
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execlp("pulseaudio", "pulseaudio", "-n", "-F", pa.c_str(), "--daemonize=no", "--exit-idle-time=-1",
                 "--use-pid-file=no", nullptr);
        ::_exit(127);
    }
    ::setenv("PULSE_SERVER", ("unix:" + socket).c_str(), 1);
    // Sound clients keep a cookie under HOME otherwise.
    ::setenv("PULSE_COOKIE", (dir + "/cookie").c_str(), 1);

    // Mono float32 at 44100 Hz; only the fragment size is set, the -1 fields leave the server's
    // defaults.
    pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, rate, 1};
    pa_buffer_attr attr{static_cast<uint32_t>(-1), static_cast<uint32_t>(-1), static_cast<uint32_t>(-1),
                        static_cast<uint32_t>(-1), static_cast<uint32_t>(chunk * sizeof(float))};
    pa_simple* mon = nullptr;
    // Up to 100 tries 50 ms apart, about 5 s, while the freshly forked server comes up.
    for (int i = 0; i < 100 && !mon; ++i) {
        mon = pa_simple_new(nullptr, "bench", PA_STREAM_RECORD, "bench.monitor", "monitor", &spec, nullptr, &attr,
                            nullptr);
        if (!mon) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!mon) die("no sound server");

    // The monitor thread stamps the moment it first reads sound after each start.
    std::mutex mu;
    // heard and listening are shared under mu: main sets listening before each start, and the
    // reader clears it and stamps heard on the first chunk holding a sample louder than 1e-4.
    Clock::time_point heard{};
    bool listening = false;
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        float buf[chunk];
        // pa_simple_read blocks, so stop alone cannot end the loop; the read fails once the server
        // is terminated below.
        while (!stop && pa_simple_read(mon, buf, sizeof buf, nullptr) == 0) {
            bool sound = std::any_of(std::begin(buf), std::end(buf), [](float v) { return std::abs(v) > 1e-4f; });
            std::lock_guard lock(mu);
            if (sound && listening) {
                heard = Clock::now();
                listening = false;
            }
        }
    });

    std::vector<double> first_ms, total_ms;
    std::vector<double> play_rss, devices_rss;
    // Run 0 is the first chime after the server started: a null sink only
    // takes up a shorter latency at its next 2 s tick, so it is shown apart.
    double cold_ms = 0;
    for (int i = 0; i <= runs; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // silence between runs
        {
            std::lock_guard lock(mu);
            listening = true;
        }
        Run r = spawn({"--play", "QmDone"});
        // reap blocks until the chime has played out and the app exits, so total_ms measures start
        // to exit.
        play_rss.push_back(reap(r.pid) / 1024.0);
        total_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - r.start).count());
        // Gives the reader up to 200 × 5 ms = 1 s after exit to report sound.
        for (int w = 0; w < 200; ++w) {
            std::lock_guard lock(mu);
            if (!listening) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        std::lock_guard lock(mu);
        if (listening) die("the sound never reached the sink");
        double ms = std::chrono::duration<double, std::milli>(heard - r.start).count();
        // Run 0's RSS and total are popped so that every vector holds exactly runs entries.
        if (i == 0) {
            cold_ms = ms;
            play_rss.pop_back();
            total_ms.pop_back();
        } else {
            first_ms.push_back(ms);
        }
    }
    for (int i = 0; i < runs; ++i) devices_rss.push_back(reap(spawn({"--devices"}).pid) / 1024.0);

    // stop is set before the server is killed so the reader's failing read ends its loop; mon is
    // freed only after join, since the reader still uses it.
    stop = true;
    ::kill(server, SIGTERM);
    reader.join();
    pa_simple_free(mon);
    ::waitpid(server, nullptr, 0);
    std::filesystem::remove_all(dir);

    std::printf("QuiltmarkNotify --play QmDone, %d runs against a null sink:\n", runs);
    // max_element needs first_ms non-empty, which holds because runs is at least 1.
    std::printf("  start to first frame at the sink: median %.1f ms, worst %.1f ms (goal < 100 ms)\n",
                median(first_ms), *std::max_element(first_ms.begin(), first_ms.end()));
    std::printf("  the first chime after the server started: %.1f ms (the null sink's start-up tick)\n", cold_ms);
    std::printf("  start to exit (sound played out): median %.0f ms\n", median(total_ms));
    std::printf("  peak resident memory: --play %.1f MiB (worst %.1f), --devices %.1f MiB (goal < 20 MiB)\n",
                median(play_rss), *std::max_element(play_rss.begin(), play_rss.end()), median(devices_rss));
    return 0;
}
