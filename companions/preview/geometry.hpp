#pragma once
// Where the preview goes: the terminal's size in cells (asked of tmux) and
// the rectangle a run of cells covers in the terminal's window.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "companions/preview/overlay.hpp"
#include "platform/x11_windows.hpp"

namespace qm::preview {

// WM_CLASS of the panel's window, so it can be found on the display.
inline constexpr const char* panel_class = "QuiltmarkPreview";

struct TermSize {
    int64_t cols = 0;
    int64_t rows = 0;
    bool operator==(const TermSize&) const = default;
};

// The arguments after the tmux program and socket.
inline constexpr const char* client_size_format = "#{client_width} #{client_height}";

// tmux's answer to client_size_format: two whole numbers above 0, else `last`.
TermSize parse_term_size(std::string_view out, TermSize last);

// Asks the system's tmux server for its client's size; `last` when tmux
// cannot start or gives no usable answer.
TermSize query_term_size(TermSize last);

// The panel's frame in points (origin bottom-left, y up) for placement p over
// a terminal of `term` cells whose window is `window` (top-left origin, as a
// window list gives it), with `flip_height` the primary screen's height.
// Cells are assumed twice as high as wide; whatever of the window's height
// they do not fill counts as title bar, on top.
x11::Rect cell_frame(const Placement& p, TermSize term, const x11::Rect& window, double flip_height);

// The panel's rectangle in root pixels, or none when the preview must hide:
// no cells, no terminal size, an empty path, no terminal window, no screen,
// or no cell of the request inside the terminal window. The rectangle is cut
// to the terminal window and to the screens' bounds, so a request for more
// cells than the terminal has never makes a panel (or a picture) larger than
// what can be seen. The screen holding the window's centre is looked for (the
// main one stands in); the window list and the screens are the caller's.
std::optional<x11::PixelRect> panel_rect(const Placement& p, TermSize term,
                                         const std::optional<x11::Rect>& window,
                                         const std::vector<x11::Screen>& screens);

// The most pixels a picture is decoded or rendered at: an 8K screen's worth
// (128 MiB at four bytes a pixel). A larger panel shows it scaled up.
inline constexpr int64_t max_decode_pixels = 7680 * 4320;

struct DecodeSize {
    int width = 0;
    int height = 0;
    bool operator==(const DecodeSize&) const = default;
};
// The size to decode a picture at for a panel of width x height: the panel's
// own, or the same proportions scaled down to max_decode_pixels.
DecodeSize decode_size(int width, int height);

// The largest picture file decoded at all, in the file's own pixels: an image
// loader may decode at full size before scaling (PNG's does), so a larger one
// is refused before any of it is decoded. Above any camera's photo. Video
// frames are held to it too.
inline constexpr int64_t max_image_pixels = 64'000'000;

// Why a picture or frame of width x height pixels is refused; none within
// max_image_pixels.
std::optional<std::string> over_pixel_cap(int64_t width, int64_t height);

enum class Media { image, pdf, video };

// How much of a file's start tells what it is.
inline constexpr size_t head_size = 4096;

// By what the file's first bytes are (the content type guessed from them
// alone, as a name can say anything): an image, a PDF or a video. Bytes that
// are none of those leave it to the path's extension, in lower case.
Media media_of(std::string_view path, std::string_view head);

}  // namespace qm::preview
