#pragma once
// inotify on the attention state folder and on its `queue` file. The folder
// watch sees entries come, go and be renamed; the queue watch sees appends
// and writes, and is moved to the new file when the queue is replaced by a
// rename (its inode changes), from the next event on.
#include <cstdint>
#include <string>

namespace qm::pill {

class StateWatch {
public:
    explicit StateWatch(std::string dir);
    ~StateWatch();
    StateWatch(const StateWatch&) = delete;
    StateWatch& operator=(const StateWatch&) = delete;

    // The descriptor to wait on; -1 when the folder cannot be watched.
    int fd() const { return fd_; }
    // Reads what is pending and re-arms the queue watch; true when any change came.
    bool drain();
    // The inode of the queue file being watched, 0 for none.
    uint64_t queue_inode() const { return queue_inode_; }

private:
    void watch_queue();

    std::string dir_;
    int fd_ = -1;
    int dir_wd_ = -1;
    int queue_wd_ = -1;
    uint64_t queue_inode_ = 0;
};

}  // namespace qm::pill
