#pragma once

#include <QString>
#include <functional>

class QWidget;

// Modal message boxes with one OK button, the project's only way to show one,
// so that window tests can find and answer them (see gui/testing). A program
// that runs where nobody can answer a box hands them to a sink instead
// (SetMessageSink), so no step of it ever waits for an OK.
enum class TMessageIcon { kNone, kInformation, kWarning, kCritical };

// Shows `text` in a modal box titled `title` and returns when it is closed.
// The text is shown as plain text, as typed: "<b>" is never read as markup.
// With a sink set, hands `title` and `text` to it instead and returns at once.
// UI thread only.
void ShowMessage(QWidget* parent, const QString& title, const QString& text, TMessageIcon icon);

// A message of start-up or of a background path that the caller has already
// written to the log and to standard error: shown as ShowMessage shows it while
// no sink is set; with a sink set nothing more is done (the sink would only
// write it a second time). UI thread only.
void ShowLoggedMessage(QWidget* parent, const QString& title, const QString& text,
                       TMessageIcon icon);

// Where every box goes from now on instead of a window. Set once, before the
// first box, by a program started without a display (the offscreen platform,
// as under the service manager); an empty sink shows boxes again. A program
// that never sets one, and every window test, shows its boxes. UI thread only.
using TMessageSink = std::function<void(const QString& title, const QString& text)>;
void SetMessageSink(TMessageSink sink);

// The application title, which titles the boxes that report errors escaping a
// window's handler. Kept here, not as Qt's application display name: on X11 Qt
// appends the display name to the caption of every other window. Empty until
// set. UI thread only.
void SetApplicationTitle(const QString& title);
QString ApplicationTitle();

// Shows an error that escaped a window's handler: a critical box titled with
// the application title, holding the error's text.
void ShowHandlerError(QWidget* parent, const QString& text);
