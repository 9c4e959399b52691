#pragma once

#include <QString>
#include <exception>
#include <utility>

#include "gui/MessageBoxUnit.h"

class QWidget;

// Runs one window event handler's body. An exception that escapes it is shown
// in a critical box titled with the application title (ShowHandlerError) and
// the program goes on: nothing may cross Qt's event loop. Should showing the
// error fail too (out of memory), the error is dropped. UI thread only.
template <typename Body>
void GuardHandler(QWidget* owner, Body&& body) noexcept {
  try {
    try {
      std::forward<Body>(body)();
    } catch (const std::exception& e) {
      ShowHandlerError(owner, QString::fromUtf8(e.what()));
    } catch (...) {
      ShowHandlerError(owner, QStringLiteral("Unknown error"));
    }
  } catch (...) {
    // Showing the error failed as well; dropping it keeps the event loop free
    // of exceptions.
  }
}
