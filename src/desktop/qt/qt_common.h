// Shared pieces of the desktop module's windows.
#pragma once

#include <QBoxLayout>
#include <QColor>
#include <QFont>
#include <QString>
#include <QWidget>
#include <cstddef>
#include <string>

#include "desktop/desktop_api.h"
#include "desktop/put_error.h"

namespace tamvik_qt {

inline constexpr const char* BACKGROUND = "#0D1214";
inline constexpr const char* ACCENT = "#2FE6A0";
inline constexpr const char* BODY_TEXT = "#E7EDEE";
inline constexpr const char* NOTICE = "#F5A623";
inline constexpr const char* BUTTON_TEXT = "#08130F";

extern const tamvik_desktop_host* g_host;
// The hidden UI root of tray mode; every About window is its child. Null before tray mode.
extern QWidget* g_root;

using tamvik::desktop::put_error;

// "Segoe UI" where the system has it, else a common sans-serif stand-in.
QFont segoe_font(int point_size);

// Gives a top-level window the shared background colour.
void paint_background(QWidget* window);

// Adds a widget centred across the layout's width, with up to `sides` pixels kept free on
// both sides and the given space above and below.
void add_centred(QVBoxLayout* layout, QWidget* widget, int sides, int above, int below);

// Places a window of this size in the middle of the primary screen (divisions rounded down).
void centre_on_screen(QWidget* window, int width, int height);

// A menu or button text with "&" kept literal instead of marking a shortcut letter.
QString literal_ampersands(const QString& text);

int run_setup_window(char** token, char* err, std::size_t err_size);
void show_notice(const char* title, const char* message);
void show_about_window();

}  // namespace tamvik_qt
