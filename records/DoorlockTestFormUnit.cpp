/*
 * Builds a fixed-size window for trying door lock card operations by hand: opening and closing the
 * port, beeping, and writing, reading and erasing a card. The constructor creates the controls,
 * connects each button to its handler, then fills in a default stay. Handlers run their work
 * through GuardHandler and pass it to jobs_, so the window does no card handling itself. Data
 * flows from the edit fields into a write request, and from a read back into the card number
 * field.
 */
#include "records/DoorlockTestFormUnit.h"

#include <QCheckBox>
#include <QFont>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "common/ClockUnit.h"
#include "common/DateTimeUnit.h"
#include "gui/EventGuardUnit.h"

namespace {

// Creates one control at a fixed position, so T needs a constructor taking a parent widget and a
// setText method. Empty text is skipped, which leaves a control such as the date fields as Qt made
// it.
template <typename T>
T* Make(QWidget* parent, const char* name, int left, int top, int width, int height,
        const QString& text = QString()) {
  auto* control = new T(parent);  // owned by the window
  control->setObjectName(QString::fromLatin1(name));
  control->setGeometry(left, top, width, height);
  if (!text.isEmpty()) control->setText(text);
  return control;
}

QString ToQ(const std::string& s) { return QString::fromStdString(s); }
std::string FromQ(const QString& s) { return s.toStdString(); }

}  // namespace

TDoorlockTestForm::TDoorlockTestForm() {
  setObjectName("DoorlockTestForm");
  setWindowTitle(QStringLiteral("测试"));
  // The controls sit at absolute coordinates with no layout to move them, so the window size has
  // to stay in step with the numbers below.
  setFixedSize(599, 394);
  setFont(QFont(QStringLiteral("MS Sans Serif"), 8));

  OpenPortBtn = Make<QPushButton>(this, "OpenPortBtn", 144, 24, 75, 25, QStringLiteral("打开串口"));
  beepBtn = Make<QPushButton>(this, "beepBtn", 280, 24, 75, 25, QStringLiteral("Beep"));
  ClosePortBtn =
      Make<QPushButton>(this, "ClosePortBtn", 424, 24, 75, 25, QStringLiteral("关闭串口"));
  Label2 = Make<QLabel>(this, "Label2", 104, 152, 27, 13, QStringLiteral("楼号:"));
  RoomBuildingCodeTxt = Make<QLineEdit>(this, "RoomBuildingCodeTxt", 160, 152, 71, 21, "00");
  Label3 = Make<QLabel>(this, "Label3", 248, 152, 27, 13, QStringLiteral("楼层:"));
  RoomFloorCodeTxt = Make<QLineEdit>(this, "RoomFloorCodeTxt", 280, 152, 71, 21, "01");
  Label4 = Make<QLabel>(this, "Label4", 392, 152, 27, 13, QStringLiteral("房号:"));
  RoomNoTxt = Make<QLineEdit>(this, "RoomNoTxt", 424, 152, 71, 21, "01");
  Label7 = Make<QLabel>(this, "Label7", 96, 200, 60, 13, QStringLiteral("起始时间："));
  CheckInDateTimeTxt = Make<QLineEdit>(this, "CheckInDateTimeTxt", 160, 200, 121, 21);
  Label8 = Make<QLabel>(this, "Label8", 304, 200, 12, 13, QStringLiteral("到"));
  CheckOutDateTimeTxt = Make<QLineEdit>(this, "CheckOutDateTimeTxt", 336, 200, 121, 21);
  WriteCardBtn = Make<QPushButton>(this, "WriteCardBtn", 424, 248, 75, 25, QStringLiteral("写卡"));
  IsCopyCheckBox =
      Make<QCheckBox>(this, "IsCopyCheckBox", 320, 256, 57, 17, QStringLiteral("复制"));
  Label1 = Make<QLabel>(this, "Label1", 104, 312, 24, 13, QStringLiteral("卡号"));
  CardNoTxt = Make<QLineEdit>(this, "CardNoTxt", 160, 304, 121, 21);
  ReadCardBtn = Make<QPushButton>(this, "ReadCardBtn", 320, 304, 75, 25, QStringLiteral("读卡"));
  EraseCardBtn = Make<QPushButton>(this, "EraseCardBtn", 424, 304, 75, 25, QStringLiteral("销卡"));

  connect(OpenPortBtn, &QPushButton::clicked, this, &TDoorlockTestForm::OpenPortBtnClick);
  connect(beepBtn, &QPushButton::clicked, this, &TDoorlockTestForm::beepBtnClick);
  connect(ClosePortBtn, &QPushButton::clicked, this, &TDoorlockTestForm::ClosePortBtnClick);
  connect(WriteCardBtn, &QPushButton::clicked, this, &TDoorlockTestForm::WriteCardBtnClick);
  connect(ReadCardBtn, &QPushButton::clicked, this, &TDoorlockTestForm::ReadCardBtnClick);
  connect(EraseCardBtn, &QPushButton::clicked, this, &TDoorlockTestForm::EraseCardBtnClick);
  // Comes last because it writes into the two date fields, which must exist by then.
  FormCreate();
}

// Proposes a stay that has already begun: from 60 minutes ago to 2880 minutes ahead. Opened on the
// 10th at 14:00, it offers the 10th 13:00 to the 12th 14:00. Both ends come from one clock
// reading.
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

// The card number is shown in decimal. CardNoTxt is only written here; erasing does not take its
// content as input.
void TDoorlockTestForm::ReadCardBtnClick() {
  GuardHandler(this, [this] { CardNoTxt->setText(QString::number(jobs_.ReadCard())); });
}

// Passes the fields on as typed, with no trimming, parsing or range check here; the date texts
// start out in the DateTimeToText format.
void TDoorlockTestForm::WriteCardBtnClick() {
  GuardHandler(this, [this] {
    TDoorlockTestJobs::TWrite input;
    input.BuildingCode = FromQ(RoomBuildingCodeTxt->text());
    input.FloorCode = FromQ(RoomFloorCodeTxt->text());
    input.RoomNo = FromQ(RoomNoTxt->text());
    input.CheckInText = FromQ(CheckInDateTimeTxt->text());
    input.CheckOutText = FromQ(CheckOutDateTimeTxt->text());
    input.IsCopy = IsCopyCheckBox->isChecked();
    (void)jobs_.WriteCard(input);  // the outcome is in the log; nothing is shown
  });
}

// Blocks until the window is closed, as exec runs its own event loop. The form lives on the stack,
// so its controls go with it on return.
void ShowDoorlockTestForm() {
  TDoorlockTestForm form;
  form.exec();
}
