/*
 * Keeps one non-blocking inotify descriptor with a watch on the state folder and one on the queue
 * file inside it. The constructor gives up with fd -1 when the folder cannot be watched. drain
 * empties every pending event and reports whether any mattered. It then calls watch_queue, which
 * moves the queue watch when the file's inode no longer matches.
 */
#include "companions/pill/watch.hpp"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "companions/pill/feed.hpp"
#include "core/base/files.hpp"

namespace qm::pill {

namespace {
constexpr uint32_t dir_mask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF |
                              IN_ONLYDIR;
// Write and extend are both IN_MODIFY; an unlink shows as IN_ATTRIB (link count).
constexpr uint32_t queue_mask = IN_MODIFY | IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF;
}  // namespace

StateWatch::StateWatch(std::string dir) : dir_(std::move(dir)) {
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0) return;
    dir_wd_ = ::inotify_add_watch(fd_, dir_.c_str(), dir_mask);
    if (dir_wd_ < 0) {
        ::close(fd_);
        fd_ = -1;
        return;
    }
    watch_queue();
}

StateWatch::~StateWatch() {
    if (fd_ >= 0) ::close(fd_);
}

void StateWatch::watch_queue() {
    struct stat st{};
    std::string path = files::join(dir_, queue_name);
    // A missing queue file counts as inode 0 and leaves no queue watch until a later folder event
    // brings it back.
    uint64_t inode = ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_ino) : 0;
    // Same inode and a live watch mean the file was written in place and the watch is kept.
    if (inode == queue_inode_ && queue_wd_ >= 0) return;
    if (queue_wd_ >= 0) ::inotify_rm_watch(fd_, queue_wd_);
    queue_wd_ = -1;
    queue_inode_ = inode;
    if (inode == 0) return;
    queue_wd_ = ::inotify_add_watch(fd_, path.c_str(), queue_mask);
}

bool StateWatch::drain() {
    if (fd_ < 0) return false;
    bool changed = false;
    alignas(inotify_event) char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd_, buf, sizeof buf);
        // Retries after a signal; on this non-blocking descriptor a read with nothing pending
        // fails and ends the loop.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (char* p = buf; p < buf + n;) {
            auto* ev = reinterpret_cast<inotify_event*>(p);
            p += sizeof(inotify_event) + ev->len;
            // Forgetting the descriptor makes watch_queue add a fresh watch even if a new file
            // reuses the inode number.
            if (ev->wd == queue_wd_ && (ev->mask & IN_IGNORED)) queue_wd_ = -1;   // the file went away
            if (ev->mask & (dir_mask | queue_mask | IN_Q_OVERFLOW)) changed = true;
        }
    }
    // Both watches re-arm the queue's, so a replaced queue is followed.
    if (changed) watch_queue();
    return changed;
}

}  // namespace qm::pill
