// Idle cost of QuiltmarkPreview's 40 ms poll: CPU time used and resident
// memory over a stretch of wall time (60 s by default, or the first argument
// in seconds), first with no request, then while an image shows over an xterm
// (the window list is read on every poll then). Runs on a private Xvfb and a
// private tmux server; needs Xvfb, xterm and tmux.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The child moves into its own process group so stop can signal everything it starts; stderr is
// redirected to err_to, and exec failure exits 127.
pid_t start(std::vector<std::string> argv, const char* err_to = "/dev/null") {
    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        if (!freopen(err_to, "w", stderr)) _exit(127);
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    return pid;
}

// Signals the child's group first, then the child itself, then reaps it; a pid of zero or less is
// skipped.
void stop(pid_t pid) {
    if (pid <= 0) return;
    kill(-pid, SIGTERM);
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
}

// user + system clock ticks of a process.
long cpu_ticks(pid_t pid) {
    // Fields are counted from 3, the first token after ") ", so field 14 is utime and 15 is stime;
    // -1 means no ')' was found.
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    auto close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; rest >> field; ++i) {
        if (i == 14) utime = std::stol(field);
        if (i == 15) {
            stime = std::stol(field);
            break;
        }
    }
    return utime + stime;
}

long status_kib(pid_t pid, const std::string& key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
    return -1;
}

void measure(const char* what, pid_t pid, int seconds) {
    // Wall time is measured, not assumed, so the percentage uses the true elapsed time: 30 ticks
    // at 100 Hz = 0.3 s over 60 s gives 0.500 %.
    std::this_thread::sleep_for(std::chrono::seconds(2));  // start-up is not idle
    long t0 = cpu_ticks(pid);
    auto w0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    long t1 = cpu_ticks(pid);
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
    double cpu = double(t1 - t0) / double(sysconf(_SC_CLK_TCK));
    std::printf("%-34s cpu %.2f s over %.0f s = %.3f %%   rss %.1f MiB (peak %.1f MiB)\n", what, cpu, wall,
                100.0 * cpu / wall, status_kib(pid, "VmRSS") / 1024.0, status_kib(pid, "VmHWM") / 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
    // A non-numeric argument gives 0 from atoi.
    int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
    fs::path exe = fs::read_symlink("/proc/self/exe");
    std::string preview = (exe.parent_path().parent_path() / "quiltmark.app/Contents/Helpers/QuiltmarkPreview").string();
    if (!fs::exists(preview)) {
        std::fprintf(stderr, "bench_preview: %s is not built\n", preview.c_str());
        return 1;
    }
    char tmpl[] = "/tmp/qmbpXXXXXX";
    std::string dir = mkdtemp(tmpl);
    setenv("HOME", dir.c_str(), 1);
    setenv("TMUX_TMPDIR", dir.c_str(), 1);
    // Cleared so tmux does not act on an enclosing session.
    unsetenv("TMUX");
    setenv("QM_FILES_OVERLAY", (dir + "/overlay").c_str(), 1);

    int fds[2];
    if (pipe(fds) != 0) return 1;
    pid_t xvfb = fork();
    if (xvfb == 0) {
        close(fds[0]);
        if (!freopen("/dev/null", "w", stderr)) _exit(127);
        std::string fd = std::to_string(fds[1]);
        execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1920x1080x24", "-nolisten", "tcp",
               static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    std::string number;
    for (char c; read(fds[0], &c, 1) == 1 && c != '\n';) number += c;
    close(fds[0]);
    if (number.empty()) {
        std::fprintf(stderr, "bench_preview: Xvfb did not start\n");
        return 1;
    }
    setenv("DISPLAY", (":" + number).c_str(), 1);

    std::printf("QuiltmarkPreview idle cost (poll every 40 ms, %d s each)\n", seconds);
    pid_t p = start({preview});
    measure("no request", p, seconds);

    // An image over an attached xterm: each poll also reads the window list.
    std::system("/usr/bin/tmux -L quiltmark new-session -d -s quiltmark -x 100 -y 40");
    // The xterm attaches to the session on the same "quiltmark" socket that the command above
    // created.
    pid_t term = start({"xterm", "-geometry", "100x40+40+30", "-e", "/usr/bin/tmux", "-L", "quiltmark", "attach"});
    std::this_thread::sleep_for(std::chrono::seconds(1));
    {
        std::ofstream img(dir + "/pic.ppm", std::ios::binary);
        // A binary PPM, 400 × 300 with every byte 0x80: 360000 bytes of pixel data.
        img << "P6\n400 300\n255\n" << std::string(400 * 300 * 3, '\x80');
    }
    {
        std::ofstream o(dir + "/overlay");
        // The request holds five lines: the image path, the values 10, 2 and 60x20, and this
        // bench's pid.
        o << dir << "/pic.ppm\n10\n2\n60x20\n" << getpid() << "\n";
    }
    measure("an image showing", p, seconds);

    // Shut down in order: preview, then xterm, then the tmux server, and Xvfb last since the
    // others draw on its display.
    stop(p);
    stop(term);
    std::system("/usr/bin/tmux -L quiltmark kill-server 2>/dev/null");
    stop(xvfb);
    fs::remove_all(dir);
    return 0;
}
