#pragma once
// Images and PDF pages are decoded in a child process: the preview run again
// as "--render image|pdf WIDTH HEIGHT" with the file as its standard input.
// A file that would take unbounded memory or time then costs the child alone,
// which a time limit ends and an address-space limit holds, and the overlay
// goes on with the next request at once.
//
// On success the child writes a RenderHeader and height rows of width
// 32-bit pixels (cairo's byte order) to standard output and exits 0; else it
// writes why on standard error and exits 1.
#include <cstdint>

namespace qm::preview {

inline constexpr const char* render_flag = "--render";

// A render not done by then is given up.
inline constexpr unsigned render_seconds = 10;

// The child's address space: room for the libraries, a picture of
// max_image_pixels decoded whole and one of max_decode_pixels drawn.
inline constexpr uint64_t render_memory = uint64_t(1) << 30;

struct RenderHeader {
    int32_t width = 0;
    int32_t height = 0;
    int32_t format = 0;  // cairo_format_t: ARGB32 or RGB24
};

// The child's side: argv[1] is render_flag. The exit status.
int render_main(int argc, char** argv);

}  // namespace qm::preview
