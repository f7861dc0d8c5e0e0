#pragma once
// The tray's status icon: the product initial, a bold "B", with a red dot in the middle while
// connected. Drawn, not loaded, so it is sharp at whatever size the tray asks for.

#include <QIcon>
#include <QImage>

namespace brem {

// One square image of `size` pixels. The letter is the palette's text colour for the given
// appearance (light on a dark panel, dark on a light one); the dot is always red.
QImage makeStatusIcon(int size, bool connected, bool prefersDark);

// The icon at the sizes trays commonly ask for (16 to 64 pixels), for the current palette.
QIcon makeStatusTrayIcon(bool connected);

// Whether the desktop's panel is dark, read from the application palette.
bool prefersDarkAppearance();

}  // namespace brem
