#include "doorlocktest/DoorlockTestFormUnit.h"

#include <QCheckBox>
#include <QFont>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "common/ClockUnit.h"
#include "common/DateTimeUnit.h"
#include "common/TextCodecUnit.h"
#include "gui/ControlUnit.h"
#include "gui/EventGuardUnit.h"

namespace {

// A button of a plain form: never the default one, so Enter in an edit box
// presses nothing.
QPushButton* MakeButton(QWidget* parent, const char* name, int left, int top, const QString& text) {
  auto* button = MakeControl<QPushButton>(parent, name, {left, top, 75, 25}, text);
  button->setAutoDefault(false);
  return button;
}

QString ToQ(const std::string& s) { return QString::fromStdString(s); }
std::string FromQ(const QString& s) { return s.toStdString(); }

// A room text as a PMS request carries it: the request text passes through
// GBK, so a character GBK cannot hold reads as "?". The room key built from
// the window's boxes is then the key the same room gets from the PMS.
std::string RoomTextFromQ(const QString& s) { return ThroughGbk(FromQ(s)); }

}  // namespace

TDoorlockTestForm::TDoorlockTestForm() {
  setObjectName("DoorlockTestForm");
  setWindowTitle(QStringLiteral("测试"));
  setFixedSize(599, 394);
  setFont(QFont(QStringLiteral("MS Sans Serif"), 8));

  OpenPortBtn = MakeButton(this, "OpenPortBtn", 144, 24, QStringLiteral("打开串口"));
  beepBtn = MakeButton(this, "beepBtn", 280, 24, QStringLiteral("Beep"));
  ClosePortBtn = MakeButton(this, "ClosePortBtn", 424, 24, QStringLiteral("关闭串口"));
  Label2 = MakeControl<QLabel>(this, "Label2", {104, 152, 27, 13}, QStringLiteral("楼号:"));
  RoomBuildingCodeTxt =
      MakeControl<QLineEdit>(this, "RoomBuildingCodeTxt", {160, 152, 71, 21}, "00");
  Label3 = MakeControl<QLabel>(this, "Label3", {248, 152, 27, 13}, QStringLiteral("楼层:"));
  RoomFloorCodeTxt = MakeControl<QLineEdit>(this, "RoomFloorCodeTxt", {280, 152, 71, 21}, "01");
  Label4 = MakeControl<QLabel>(this, "Label4", {392, 152, 27, 13}, QStringLiteral("房号:"));
  RoomNoTxt = MakeControl<QLineEdit>(this, "RoomNoTxt", {424, 152, 71, 21}, "01");
  Label7 = MakeControl<QLabel>(this, "Label7", {96, 200, 60, 13}, QStringLiteral("起始时间："));
  CheckInDateTimeTxt = MakeControl<QLineEdit>(this, "CheckInDateTimeTxt", {160, 200, 121, 21});
  Label8 = MakeControl<QLabel>(this, "Label8", {304, 200, 12, 13}, QStringLiteral("到"));
  CheckOutDateTimeTxt = MakeControl<QLineEdit>(this, "CheckOutDateTimeTxt", {336, 200, 121, 21});
  WriteCardBtn = MakeButton(this, "WriteCardBtn", 424, 248, QStringLiteral("写卡"));
  IsCopyCheckBox =
      MakeControl<QCheckBox>(this, "IsCopyCheckBox", {320, 256, 57, 17}, QStringLiteral("复制"));
  Label1 = MakeControl<QLabel>(this, "Label1", {104, 312, 24, 13}, QStringLiteral("卡号"));
  CardNoTxt = MakeControl<QLineEdit>(this, "CardNoTxt", {160, 304, 121, 21});
  ReadCardBtn = MakeButton(this, "ReadCardBtn", 320, 304, QStringLiteral("读卡"));
  EraseCardBtn = MakeButton(this, "EraseCardBtn", 424, 304, QStringLiteral("销卡"));

  connect(OpenPortBtn, &QPushButton::clicked, this, &TDoorlockTestForm::OpenPortBtnClick);
  connect(beepBtn, &QPushButton::clicked, this, &TDoorlockTestForm::beepBtnClick);
  connect(ClosePortBtn, &QPushButton::clicked, this, &TDoorlockTestForm::ClosePortBtnClick);
  connect(WriteCardBtn, &QPushButton::clicked, this, &TDoorlockTestForm::WriteCardBtnClick);
  connect(ReadCardBtn, &QPushButton::clicked, this, &TDoorlockTestForm::ReadCardBtnClick);
  connect(EraseCardBtn, &QPushButton::clicked, this, &TDoorlockTestForm::EraseCardBtnClick);
  FormCreate();
}

void TDoorlockTestForm::keyPressEvent(QKeyEvent* event) {
  // A plain form: neither Enter nor Esc has a meaning of its own here, so the
  // dialog's handling (press the default button, close on Esc) is skipped.
  QWidget::keyPressEvent(event);
}

void TDoorlockTestForm::FormCreate() {
  const TDateTime now = ProcessClock().Now();
  CheckInDateTimeTxt->setText(ToQ(DateTimeToText(IncMinute(now, -60))));
  CheckOutDateTimeTxt->setText(ToQ(DateTimeToText(IncMinute(now, 2 * 24 * 60))));
}

void TDoorlockTestForm::OpenPortBtnClick() {
  GuardHandler(this, [this] { (void)jobs_.OpenPort(); });
}

void TDoorlockTestForm::ClosePortBtnClick() {
  GuardHandler(this, [this] { (void)jobs_.ClosePort(); });
}

void TDoorlockTestForm::beepBtnClick() {
  GuardHandler(this, [this] { jobs_.Beep(); });
}

void TDoorlockTestForm::EraseCardBtnClick() {
  GuardHandler(this, [this] { (void)jobs_.EraseCard(); });
}

void TDoorlockTestForm::ReadCardBtnClick() {
  GuardHandler(this, [this] { CardNoTxt->setText(QString::number(jobs_.ReadCard())); });
}

void TDoorlockTestForm::WriteCardBtnClick() {
  GuardHandler(this, [this] {
    TDoorlockTestJobs::TWrite input;
    input.BuildingCode = RoomTextFromQ(RoomBuildingCodeTxt->text());
    input.FloorCode = RoomTextFromQ(RoomFloorCodeTxt->text());
    input.RoomNo = RoomTextFromQ(RoomNoTxt->text());
    input.CheckInText = FromQ(CheckInDateTimeTxt->text());
    input.CheckOutText = FromQ(CheckOutDateTimeTxt->text());
    input.IsCopy = IsCopyCheckBox->isChecked();
    (void)jobs_.WriteCard(input);  // the outcome is in the log; nothing is shown
  });
}

void ShowDoorlockTestForm() {
  TDoorlockTestForm form;
  form.exec();
}
