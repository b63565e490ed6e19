// The main window's look: the colour constants, the fonts and the style rules that every widget
// of the window takes its colours from.
#pragma once

#include <QFont>
#include <QString>
#include <QTextCharFormat>

#include <string>

namespace maelstrand::gui {

inline constexpr const char* BG = "#313338";
inline constexpr const char* SIDEBAR = "#1e1f22";
inline constexpr const char* PANEL = "#2b2d31";
inline constexpr const char* PANEL_ALT = "#383a40";
inline constexpr const char* INPUT = "#1e1f22";
inline constexpr const char* TEXT = "#f2f3f5";
inline constexpr const char* MUTED = "#b5bac1";
inline constexpr const char* ACCENT = "#5865f2";
inline constexpr const char* ACCENT_HOVER = "#4752c4";
inline constexpr const char* GREEN = "#23a559";
inline constexpr const char* RED = "#f23f42";
inline constexpr const char* YELLOW = "#f0b232";
inline constexpr const char* BORDER = "#3f4147";
// The one colour outside the constants: remote sender names in the chat.
inline constexpr const char* REMOTE_NAME = "#57a6ff";

// The window's text font at `points`: "Segoe UI" where it is installed, else the common Linux
// sans families.
QFont ui_font(int points, bool bold = false);
// The invite field's font: "Consolas", else the common Linux monospace families.
QFont mono_font(int points);

// A flat button's style sheet: background, text colour, the pressed colours of the window.
QString button_style(const char* bg, const char* fg);

// The chat's named text styles: "system", "error", "local_name", "remote_name", "message",
// "file". An unknown name gives the "message" style.
QTextCharFormat chat_style(const std::string& style);

}  // namespace maelstrand::gui
