#pragma once

#include <QIcon>
#include <QPixmap>

// The program's pictures, drawn in code.

// The five 16 x 16 action glyphs: 0 options, 1 password, 2 about, 3 exit,
// 4 issued-card records.
QIcon ActionGlyph(int index);
// A key on a padlock, for the password windows and the window icon.
QPixmap LockPicture(int size);
// The tall picture at the left of the About window.
QPixmap AboutPicture(int width, int height);
