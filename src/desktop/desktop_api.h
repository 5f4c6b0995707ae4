/* The boundary between the agent and its desktop module: on Linux tamvik-desktop.so, which
 * holds every piece of Qt and is loaded at run time, so the agent itself links no GUI library
 * and runs on a server that has none; on Windows the native shell of win32/, linked in, as
 * it needs nothing but the system's own libraries. Plain C, so that nothing of
 * either side's C++ runtime details (exceptions, std::string layouts) crosses it. Texts
 * are UTF-8 and NUL-terminated; the callee copies what it keeps. */
#ifndef TAMVIK_DESKTOP_API_H
#define TAMVIK_DESKTOP_API_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TAMVIK_DESKTOP_API_VERSION 2
#define TAMVIK_DESKTOP_ENTRY "tamvik_desktop_entry"

/* Receives one menu item's current state (see menu_item below). */
typedef void (*tamvik_menu_put)(void* sink, const char* text, int enabled, int visible);
/* Receives one element of the About window, in order: kind is "facts", "notice" or
 * "link"; target is the address a link opens (NULL for the others). */
typedef void (*tamvik_about_put)(void* sink, const char* kind, const char* text, const char* target);

/* What the agent offers the module. Every function here is called on the UI thread, or on
 * the tray's own thread where the module runs the tray on one (Windows), and returns without
 * waiting for the user or the network. */
struct tamvik_desktop_host {
    int version;
    /* The tray menu: how many items it has, each item's text, enabled flag and
     * visibility as of now, and the item's action. */
    int (*menu_item_count)(void);
    void (*menu_item)(int index, void* sink, tamvik_menu_put put);
    void (*menu_activate)(int index);
    /* The About window's content, read once per window. */
    void (*about_content)(void* sink, tamvik_about_put put);
    /* Opens an address in the default web browser (or the mail program for mailto:). */
    void (*open_url)(const char* url);
};

/* What the module offers the agent. Unless said otherwise, a function runs on the thread
 * that called init (the main thread). An error text, when asked for, is written to err
 * (at most err_size bytes, NUL-terminated). */
struct tamvik_desktop_api {
    int version;
    /* Creates the one application object of the process on the given toolkit platform
     * ("xcb", "wayland"), whose display the agent has already reached; 0 on success. */
    int (*init)(const struct tamvik_desktop_host* host, const char* platform, char* err, size_t err_size);
    /* Runs the setup window until it closes: 1 with *token set (free it with free_text),
     * 0 when it was closed without a token, -1 when no window could be shown. */
    int (*run_setup_window)(char** token, char* err, size_t err_size);
    void (*free_text)(char* text);
    /* Shows a message in a window of its own and returns once the user has closed it; for
     * start-up, before the tray exists. Does nothing when no window can be shown. */
    void (*show_notice)(const char* title, const char* message);
    /* Creates the tray icon from a PNG image; 0 on success. It shows once the UI loop
     * runs. Fails when there is no system tray or the image does not decode. */
    int (*create_tray)(const unsigned char* png, size_t png_size, const char* id, const char* title,
                       char* err, size_t err_size);
    /* Any thread; they hand the work to the UI thread and return at once. */
    void (*set_title)(const char* title);
    void (*show_message)(const char* title, const char* message);
    void (*refresh_menu)(void);
    void (*show_about)(void);
    /* Hides the tray icon and ends the UI loop. */
    void (*quit)(void);
    /* Runs the UI loop until quit. */
    int (*run_ui_loop)(void);
};

typedef const struct tamvik_desktop_api* (*tamvik_desktop_entry_fn)(void);

#ifdef __cplusplus
}
#endif

#endif
