#pragma once

#include <exception>
#include <utility>

#include <QString>

#include "gui/MessageBoxUnit.h"

class QWidget;

// Runs one window event handler's body. An exception that escapes it is shown
// in a critical box titled with the application title and the program goes on:
// nothing may cross Qt's event loop.
template <typename Body>
void GuardHandler(QWidget* owner, Body&& body) {
  try {
    std::forward<Body>(body)();
  } catch (const std::exception& e) {
    ShowHandlerError(owner, QString::fromUtf8(e.what()));
  } catch (...) {
    ShowHandlerError(owner, QStringLiteral("Unknown error"));
  }
}
