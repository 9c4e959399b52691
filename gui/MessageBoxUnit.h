#pragma once

#include <QString>

class QWidget;

// Modal message boxes with one OK button, the project's only way to show one,
// so that window tests can find and answer them (see gui/testing).
enum class TMessageIcon { None, Information, Warning, Critical };

// Shows `text` in a modal box titled `title` and returns when it is closed.
// The text is shown as plain text, as typed: "<b>" is never read as markup.
// UI thread only.
void ShowMessage(QWidget* parent, const QString& title, const QString& text, TMessageIcon icon);

// The application title, which titles the boxes that report errors escaping a
// window's handler. Kept here, not as Qt's application display name: on X11 Qt
// appends the display name to the caption of every other window. Empty until
// set. UI thread only.
void SetApplicationTitle(const QString& title);
QString ApplicationTitle();

// Shows an error that escaped a window's handler: a critical box titled with
// the application title, holding the error's text.
void ShowHandlerError(QWidget* parent, const QString& text);
