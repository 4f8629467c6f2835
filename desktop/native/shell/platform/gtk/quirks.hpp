#pragma once

// Named workarounds for behaviour of GTK 3 and WebKitGTK that the backend
// has to live with. Each is small and explained where it is defined.
#include "shell/platform/native_window.hpp"
#include "shell/platform/types.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <optional>
#include <string>

namespace shell::gtk {

// GtkStatusIcon reports a 1 x 1 rectangle until the tray host has sized the
// icon (size-changed). Until then the rectangle is made from the click
// itself: the pointer's root position less its offset in the icon, and the
// icon's size.
rect status_icon_rect(GtkStatusIcon* icon, const GdkEventButton* event);

// A GtkStatusIcon "succeeds" without any tray host; only this tells.
bool status_icon_embedded(GtkStatusIcon* icon);

// A window the user must not resize still has to take sizes from the
// program: GTK's non-resizable windows shrink to their natural size and
// ignore resizes, so such windows stay resizable for GTK and get min = max
// geometry hints at their current size instead.
void apply_size_hints(GtkWindow* window, bool user_resizable, logical_size size, std::optional<logical_size> min,
                      std::optional<logical_size> max);

// While it makes its first web context, WebKit sets up GL in the program's
// own process to learn whether views can hand their GL drawing over as
// DMA-BUFs, before any web process can start (Mesa's software driver and
// its LLVM under Xvfb: about 200 ms of start-up). Views drawn without GL
// hand nothing over. With the DMA-BUF renderer switched off that probe is
// not made then, and the GL set-up WebKit still does in this process comes
// while the first web process starts, beside it. (Switching accelerated
// compositing off for the whole process does the same here but makes the
// web process about 400 ms slower to ask for its first page.) WebKit reads
// the switch, an environment variable, once, when the first context is
// made: call this before; a value the user set stands.
void skip_the_dmabuf_renderer();

// Before it starts the first web process, WebKit looks for the GPU's render
// node that process is to allocate its buffers on, by setting up GL in the
// program's own process and asking its display (Mesa's software driver
// with its LLVM under Xvfb: some 190 ms of the main thread, and the
// driver's tens of megabytes mapped for good). Views drawn without GL
// allocate no such buffers: WebKit is told the node instead, one that names
// no device, so that it asks no display and the web process, which opens
// none, sets up its own display without one, as it does on a machine
// without a GPU. Read when the first web process starts; a value the user
// set stands.
void skip_the_render_node_probe();

// GDK sets up GLX for the X display, to choose the visuals GL can draw to
// (Mesa's driver again, in the program; the web processes, which set up
// GTK too, inherit the switch). Nothing here draws with GDK's GL when the
// views draw without GL. Read by gtk_init: call this before; a value the
// user set stands.
void skip_gdk_gl();

// The network process opens a TLS connection for every request with a
// body (libsoup sends no POST or PATCH on a kept connection: the popover's
// heartbeat, every 2.5 s), and each handshake takes a few MB that it frees
// again, but the C library keeps the pages: its heap settles some 20 MB
// above what it uses. WebKit's memory pressure handler hands them back
// (malloc_trim, after dropping its own free memory) at each check of a
// process past its limit: with a limit below what the network process
// ever holds, that happens at every check, every 10 s, at the cost of
// reading the process's own size. Applies to network processes started
// after the call.
void let_the_network_process_return_freed_memory();

// WebKit opens a connection to a link's host as soon as the link is
// clicked (its "LinkPreconnect" feature), before the view is asked whether
// it may go there: a link the view refuses still reaches out to its host.
// The feature is switched off; the app's pages never follow a link to
// another origin in the view.
void disable_link_preconnect(WebKitSettings* settings);

// GTK names the windows' X class after the program's name, which it takes
// from argv only when it is given argv (the shell gives it none): without
// one the class ties the windows to no desktop entry. Both parts of the
// class become the application's identifier, the name of its desktop entry
// (and that entry's StartupWMClass). The program's name is read when GTK
// opens its display, so name_the_program comes before gtk_init; the class
// is set again by gtk_init (the name with its first letter raised), so
// name_the_windows_class comes after it and before the first window.
void name_the_program(const std::string& identifier);
void name_the_windows_class(const std::string& identifier);

// Once custom headers are set on a scheme response, WebKit takes the content
// type from them only: without a Content-Type header among them it refuses
// scripts and styles.
void finish_scheme_request(WebKitURISchemeRequest* request, scheme_response response);

// A file chooser given no folder opens on GTK's "Recent" view, and there
// Ctrl+L shows a location bar that has the focus before it is on screen:
// GTK refuses it every key until it is (gtk_widget_event: assertion
// 'WIDGET_REALIZED_FOR_EVENT' failed, a crash under
// G_DEBUG=fatal-criticals), and what is typed meanwhile, Enter included, is
// lost. Such a chooser starts in the home folder instead, the folder GTK
// itself falls back to when it has none.
void start_in_the_home_folder(GtkFileChooser* chooser);

} // namespace shell::gtk
