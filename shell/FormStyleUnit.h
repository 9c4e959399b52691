#pragma once

#include <QFont>
#include <QLineEdit>
#include <QRect>
#include <QSize>
#include <QString>
#include <QWidget>

// Small helpers that build the shell's windows the same way everywhere.

// Creates a child control with its fixed name as objectName, at a fixed place.
template <typename T>
T* MakeControl(QWidget* parent, const char* name, const QRect& geometry) {
  auto* control = new T(parent);  // owned by the parent widget
  control->setObjectName(QString::fromLatin1(name));
  control->setGeometry(geometry);
  return control;
}

// A fixed-size dialog frame with the given caption and client size, in 宋体 9 pt.
inline void SetDialogFrame(QWidget* dialog, const QString& caption, const QSize& client) {
  dialog->setWindowTitle(caption);
  dialog->setFixedSize(client);
  dialog->setFont(QFont(QStringLiteral("宋体"), 9));
}

// Shows "*" for every character typed.
inline void SetPasswordChar(QLineEdit* edit) {
  edit->setEchoMode(QLineEdit::Password);
  edit->setStyleSheet(QStringLiteral("lineedit-password-character: 42"));
}
