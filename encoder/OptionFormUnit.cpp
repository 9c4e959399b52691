#include "encoder/OptionFormUnit.h"

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QMainWindow>
#include <QPushButton>
#include <QScreen>

#include "gui/ControlUnit.h"
#include "gui/EventGuardUnit.h"
#include "gui/MessageBoxUnit.h"

namespace {

const char* const kCaption = "OptionForm";
const char* const kPortLabel = "端口设置:";
const char* const kOKCaption = "确定";
const char* const kCancelCaption = "取消";
const char* const kRestartTitle = "提示";
const char* const kRestartText = "参数已经发生变化,请重新启动程序";
const char* const kPortChoices[] = {"COM1", "COM2", "COM3", "COM4", "COM5",
                                    "COM6", "COM7", "COM8", "COM9", "COM10"};

}  // namespace

TOptionForm::TOptionForm(TOption& option, QWidget* parent) : QDialog(parent), edit_(option) {
  setObjectName(QStringLiteral("OptionForm"));
  setWindowTitle(QString::fromUtf8(kCaption));
  // The window's outer frame is 331 x 224; the frame takes 8 pixels of the
  // width and 34 of the height (as EncoderBench's 564 x 485 window holds a
  // 556 x 451 client area), which leaves the client area that Qt sizes.
  setFixedSize(323, 190);

  Label1 = MakeControl<QLabel>(this, "Label1", {49, 49, 72, 13});
  Label1->setText(QString::fromUtf8(kPortLabel));

  PortCmb = MakeControl<QComboBox>(this, "PortCmb", {128, 48, 145, 21});
  PortCmb->setEditable(true);
  for (const char* name : kPortChoices) PortCmb->addItem(QString::fromLatin1(name));
  // The list stops at COM10; any other name, typed or stored, stays as text.
  PortCmb->setCurrentText(QString::fromStdString(edit_.OldPortName()));

  OKBtn = MakeControl<QPushButton>(this, "OKBtn", {64, 107, 75, 25});
  OKBtn->setText(QString::fromUtf8(kOKCaption));
  CancelBtn = MakeControl<QPushButton>(this, "CancelBtn", {184, 106, 75, 25});
  CancelBtn->setText(QString::fromUtf8(kCancelCaption));

  connect(OKBtn, &QPushButton::clicked, this, &TOptionForm::OKBtnClick);
  connect(CancelBtn, &QPushButton::clicked, this, &TOptionForm::CancelBtnClick);
  CentreOnMainWindow();
}

void TOptionForm::OKBtnClick() {
  GuardHandler(this, [this] {
    const bool changed = edit_.StorePortName(PortCmb->currentText().toStdString());
    // DeviceLock is free again here: the box may stay open for a long time.
    if (changed) {
      ShowMessage(this, QString::fromUtf8(kRestartTitle), QString::fromUtf8(kRestartText),
                  TMessageIcon::kInformation);
    }
    accept();
  });
}

void TOptionForm::CancelBtnClick() { reject(); }

void TOptionForm::CentreOnMainWindow() {
  QWidget* mainWindow = nullptr;
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (w != this && w->isVisible() && qobject_cast<QMainWindow*>(w) != nullptr) {
      mainWindow = w;
      break;
    }
  }
  QRect area;
  if (mainWindow != nullptr) {
    area = mainWindow->frameGeometry();
  } else if (QScreen* screen = QGuiApplication::primaryScreen()) {
    area = screen->availableGeometry();
  } else {
    return;
  }
  QRect frame(QPoint(0, 0), size());
  frame.moveCenter(area.center());
  move(frame.topLeft());
}
