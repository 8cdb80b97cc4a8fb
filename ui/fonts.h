// Font substitutes for the faces the window's form names.
#pragma once

// Maps "宋体" to an installed Song/Ming-style CJK face, so every Chinese text
// shows glyphs. Call once after the QApplication exists, before any window.
void RegisterFontSubstitutes();
