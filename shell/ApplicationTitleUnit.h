#pragma once

// The program's title, as the main window, its message boxes and the About
// window show it (UTF-8).
inline constexpr const char* kApplicationTitle = "青禾Tavo门锁接口";
