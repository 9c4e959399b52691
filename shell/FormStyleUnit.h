#pragma once

#include <QFont>
#include <QLineEdit>
#include <QSize>
#include <QString>
#include <QWidget>

// Small helpers that give the shell's dialogs the same frame everywhere; their
// controls are made with gui/ControlUnit.h.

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
