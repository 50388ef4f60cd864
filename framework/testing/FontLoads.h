#pragma once
// The fonts the font system loads, as it reports them, for tests of what a dialog's start
// makes it load.

#include <functional>
#include <string>
#include <vector>

struct LoadedFont {
    std::wstring family;  // as asked for, before any substitution
    int pixelSize;
};

// The fonts looked up anew while `work` runs: each is a face matched and loaded, where a font
// already loaded is found in the font system's cache and not counted.
std::vector<LoadedFont> FontsLoadedWhile(const std::function<void()>& work);

// Runs `work` with the application's font at this pixel size, and then gives the application its
// font back as it was.
void WithApplicationFontPixelSize(int pixelSize, const std::function<void()>& work);

// Runs `work` with the desktop's font for message boxes at this pixel size, as a desktop's theme
// gives them one of their own, and then gives message boxes the font they had.
void WithMessageBoxFontPixelSize(int pixelSize, const std::function<void()>& work);

// The pixel size of the font a message box's text is drawn in now.
int MessageBoxFontPixelSize();

// The pixel size of the application's font, as the window system gives it now.
int ApplicationFontPixelSize();

// A change of the desktop's font to this pixel size, as the test desktop theme makes it (Qt's
// platform theme "quillmere-test-desktop"). Without that theme in use, nothing changes.
void ChangeDesktopFont(int pixelSize);
