#pragma once
// The pop-up that shows a preview over the terminal: one top-level X window
// of exactly the preview's size, override-redirect (it never takes the
// focus) and with an empty input shape (clicks reach the terminal below).
// It is mapped while something shows and unmapped while hidden.
#include <cairo.h>
#include <gst/gst.h>
#include <gtk/gtk.h>
#include <string>

#include "companions/preview/geometry.hpp"
#include "companions/preview/overlay.hpp"
#include "platform/x11_windows.hpp"

namespace qm::preview {

struct Render;

struct PreviewPanel {
    GtkWidget* panel = nullptr;          // created on first show
    GtkWidget* host = nullptr;           // the drawing area that fills it
    GstElement* player = nullptr;        // while a video shows
    guint player_watch = 0;              // its bus watch
    int player_fd = -1;                  // the file it plays
    std::string player_path;             // and its name, for a failure's line
    cairo_surface_t* picture = nullptr;  // the image, PDF page or current video frame
    Render* render = nullptr;            // the child decoding an image or PDF page, while it runs
};

// #1E1E2E, behind everything the panel shows.
inline constexpr double base_rgb[3] = {30 / 255.0, 30 / 255.0, 46 / 255.0};

// Places the panel over the cells of `p` in a terminal of `term` cells and
// fills it; hides instead when that cannot be done.
void show(PreviewPanel& panel, const Placement& p, TermSize term);

// Stops and drops the video, drops the content, unmaps the panel.
void hide(PreviewPanel& panel);

// The largest terminal window's rectangle on the root; the zero rectangle when
// there is none.
x11::Rect terminal_rect();

}  // namespace qm::preview
