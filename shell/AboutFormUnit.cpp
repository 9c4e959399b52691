/*
 * Builds and shows the modal About window. The constructor places the controls at fixed positions,
 * FormCreate fills in the caption and texts, and the window is then centred on the primary screen.
 * ShowAbout keeps the form on the stack, so it is destroyed as soon as exec returns.
 */
#include "shell/AboutFormUnit.h"

#include <QGuiApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>

#include "gui/ControlUnit.h"
#include "shell/ApplicationTitleUnit.h"
#include "shell/FormStyleUnit.h"
#include "shell/GlyphUnit.h"

namespace {
const QString kCaption = QStringLiteral("关于 ") + QString::fromUtf8(kApplicationTitle);
const QString kVersion = QStringLiteral("版本 1.0.0.0");
const QString kCopyright = QStringLiteral("版权所有 (C) 2026 青禾");
const QString kCompany = QStringLiteral("青禾软件");
// The ampersand is not displayed; it makes Alt+O press the button.
const QString kOk = QStringLiteral("确定(&O)");
}  // namespace

TAboutForm::TAboutForm() {
  setObjectName("AboutForm");
  // The caption is left blank here because FormCreate sets it. The fixed size must be set before
  // the centring below, which uses rect().
  SetDialogFrame(this, QString(), QSize(413, 262));
  Image1 = MakeControl<QLabel>(this, "Image1", QRect(8, 12, 132, 238));
  Image1->setPixmap(AboutPicture(132, 238));
  lblAppTitle = MakeControl<QLabel>(this, "lblAppTitle", QRect(156, 16, 240, 16));
  lblVersion = MakeControl<QLabel>(this, "lblVersion", QRect(156, 44, 240, 14));
  lblCopyright = MakeControl<QLabel>(this, "lblCopyright", QRect(156, 68, 240, 14));
  lblCompany = MakeControl<QLabel>(this, "lblCompany", QRect(156, 92, 240, 14));
  mmo = MakeControl<QPlainTextEdit>(this, "mmo", QRect(156, 116, 240, 98));
  mmo->setEnabled(false);
  mmo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  btnOK = MakeControl<QPushButton>(this, "btnOK", QRect(321, 226, 75, 25));
  btnOK->setText(kOk);
  btnOK->setDefault(true);
  connect(btnOK, &QPushButton::clicked, this, &QDialog::accept);
  FormCreate();
  // With no owner to centre on, the form uses the screen area free of task bars. For an area of
  // 1920 x 1040 at the origin, the centres (959, 519) and (206, 130) put the corner at (753, 389).
  // Without a screen the position is left alone.
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    move(screen->availableGeometry().center() - rect().center());
  }
}

void TAboutForm::FormCreate() {
  setWindowTitle(kCaption);
  lblAppTitle->setText(QString::fromUtf8(kApplicationTitle));
  lblVersion->setText(kVersion);
  lblCopyright->setText(kCopyright);
  lblCompany->setText(kCompany);
}

void ShowAbout() {
  TAboutForm form;
  form.exec();
}
