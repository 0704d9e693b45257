/*
 * Turns the overlay file that asks for a preview into a request the preview can act on.
 * read_overlay yields the file's text, or empty text that parse_placement rejects for having too
 * few lines. parse_placement splits that text into a Placement. owner_alive checks whether the
 * requesting process still runs. open_shown opens the named file for reading only when it is a
 * regular file.
 */
#include "companions/preview/overlay.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <vector>

#include "core/base/files.hpp"
#include "core/base/text.hpp"

namespace qm::preview {

namespace {

// Untrimmed: " 10" or "10\r" is not a number and reads as 0.
int64_t number_or_zero(std::string_view s) { return parse_int<int64_t>(s).value_or(0); }

}  // namespace

std::string overlay_path() {
    if (auto v = env_raw("QM_FILES_OVERLAY")) return *v;
    // With HOME unset this is overlay_rel alone, "/.cache/qm-files/overlay" from the root.
    return env_raw("HOME").value_or("") + overlay_rel;
}

std::string read_overlay(const std::string& path) {
    auto text = files::read_optional(path, true, overlay_limit);
    if (!text || !is_valid_utf8(*text)) return {};
    return std::move(*text);
}

std::optional<Placement> parse_placement(std::string_view text) {
    auto lines = split(text, '\n');
    if (lines.size() < 5) return std::nullopt;
    std::vector<std::string_view> size;
    // Empty pieces are skipped, so "80xx24" still gives two pieces, while "80x24x1" gives three
    // and no request.
    for (auto piece : split(lines[3], 'x'))
        if (!piece.empty()) size.push_back(piece);
    if (size.size() != 2) return std::nullopt;
    Placement p;
    // Only the path and the owner are trimmed; the cell numbers are parsed as they stand.
    p.path = std::string(trim_blank(lines[0]));
    p.col = number_or_zero(lines[1]);
    p.row = number_or_zero(lines[2]);
    p.cols = number_or_zero(size[0]);
    p.rows = number_or_zero(size[1]);
    p.owner = parse_int<int32_t>(trim_blank(lines[4])).value_or(0);
    return p;
}

bool owner_alive(int32_t owner) {
    if (owner < 2) return false;
    return kill(owner, 0) == 0 || errno == EPERM;
}

files::Fd open_shown(const std::string& path) {
    files::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    struct stat st{};
    // fstat checks the descriptor itself, so the type checked is that of the file that will be
    // read, not whatever the path names later.
    if (!fd || ::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode)) return {};
    // The readers that follow expect reads that wait.
    ::fcntl(fd.fd, F_SETFL, ::fcntl(fd.fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

}  // namespace qm::preview
