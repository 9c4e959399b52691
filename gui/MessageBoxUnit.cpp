/*
 * Shows modal message boxes with an OK button, or hands their title and text to a sink when one is
 * set. ShowMessage chooses between the two at each call, and ShowHandlerError passes through it,
 * so escaped errors follow the same route. The sink and the application title are process-wide
 * settings kept in function-local statics, so both should be set before the first box that needs
 * them.
 */
#include "gui/MessageBoxUnit.h"

#include <QMessageBox>
#include <utility>

namespace {
TMessageSink& MessageSinkSetting() {
  static TMessageSink sink;
  return sink;
}

void ShowBox(QWidget* parent, const QString& title, const QString& text, TMessageIcon icon) {
  QMessageBox box(parent);
  box.setObjectName("MessageBox");
  box.setWindowTitle(title);
  // Plain text: a box may show what the operator typed, or an error naming it,
  // which is never markup.
  box.setTextFormat(Qt::PlainText);
  box.setText(text);
  switch (icon) {
    case TMessageIcon::kNone:
      box.setIcon(QMessageBox::NoIcon);
      break;
    case TMessageIcon::kInformation:
      box.setIcon(QMessageBox::Information);
      break;
    case TMessageIcon::kWarning:
      box.setIcon(QMessageBox::Warning);
      break;
    case TMessageIcon::kCritical:
      box.setIcon(QMessageBox::Critical);
      break;
  }
  box.setStandardButtons(QMessageBox::Ok);
  box.exec();
}
}  // namespace

void ShowMessage(QWidget* parent, const QString& title, const QString& text, TMessageIcon icon) {
  if (const TMessageSink& sink = MessageSinkSetting()) {
    sink(title, text);
    return;
  }
  ShowBox(parent, title, text, icon);
}

void ShowLoggedMessage(QWidget* parent, const QString& title, const QString& text,
                       TMessageIcon icon) {
  // The caller has already logged the message, so a set sink gets nothing here; it serves only to
  // keep the box from opening.
  if (MessageSinkSetting()) return;
  ShowBox(parent, title, text, icon);
}

void SetMessageSink(TMessageSink sink) { MessageSinkSetting() = std::move(sink); }

namespace {
QString& ApplicationTitleSetting() {
  static QString title;
  return title;
}
}  // namespace

void SetApplicationTitle(const QString& title) { ApplicationTitleSetting() = title; }

QString ApplicationTitle() { return ApplicationTitleSetting(); }

void ShowHandlerError(QWidget* parent, const QString& text) {
  ShowMessage(parent, ApplicationTitle(), text, TMessageIcon::kCritical);
}
