#pragma once
// The window as the screen shows it, saved as PNG (scripts and tests).

#include <windows.h>

#include <string>

bool SaveWindowPng(HWND window, const std::string& utf8Path);
