#pragma once

#include <QRect>
#include <QString>

class QWidget;

// Builds the controls of every window of both programs the same way: each
// control is created with its fixed name as objectName, so no control can lack
// the name that tests and the window's code find it by. UI thread only.

// Creates a child control of `parent` (which owns it) named `name`.
template <typename T>
T* MakeControl(QWidget* parent, const char* name) {
  auto* control = new T(parent);  // owned by the parent widget
  control->setObjectName(QString::fromLatin1(name));
  return control;
}

// The same, showing `text`, for a window that places its controls in layouts.
template <typename T>
T* MakeControl(QWidget* parent, const char* name, const QString& text) {
  T* control = MakeControl<T>(parent, name);
  control->setText(text);
  return control;
}

// The same, at a fixed place in the parent's client area.
template <typename T>
T* MakeControl(QWidget* parent, const char* name, const QRect& geometry) {
  T* control = MakeControl<T>(parent, name);
  control->setGeometry(geometry);
  return control;
}

// The same, showing `text` (labels, edits, buttons, check boxes).
template <typename T>
T* MakeControl(QWidget* parent, const char* name, const QRect& geometry, const QString& text) {
  T* control = MakeControl<T>(parent, name, geometry);
  control->setText(text);
  return control;
}
