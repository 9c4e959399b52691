#include "encoder-bench/Unit1.h"

#include <QApplication>
#include <QColor>
#include <QComboBox>
#include <QCompleter>
#include <QDate>
#include <QFont>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPalette>
#include <QPushButton>
#include <QStatusBar>
#include <QStringList>

#include "gui/ControlUnit.h"
#include "gui/EventGuardUnit.h"
#include "gui/MessageBoxUnit.h"

namespace {

constexpr int kLabelHeight = 12;
constexpr int kEditHeight = 20;
constexpr int kButtonWidth = 75;
constexpr int kButtonHeight = 25;

QString ToQ(const std::string& utf8) { return QString::fromStdString(utf8); }
std::string FromQ(const QString& text) { return text.toStdString(); }

// A label as wide as its text (the parent's font), 12 pixels high.
QLabel* MakeLabel(QWidget* parent, const char* name, int left, int top, const QString& text) {
  auto* label = MakeControl<QLabel>(parent, name, {left, top, 0, kLabelHeight});
  label->setText(text);
  label->resize(label->fontMetrics().horizontalAdvance(text), kLabelHeight);
  return label;
}

QLineEdit* MakeEdit(QWidget* parent, const char* name, int left, int top, int width,
                    const QString& text = QString()) {
  auto* edit = MakeControl<QLineEdit>(parent, name, {left, top, width, kEditHeight});
  edit->setText(text);
  return edit;
}

QPushButton* MakeButton(QWidget* parent, const char* name, int left, int top, const QString& text,
                        bool enabled) {
  auto* button = MakeControl<QPushButton>(parent, name, {left, top, kButtonWidth, kButtonHeight});
  button->setText(text);
  button->setEnabled(enabled);
  return button;
}

QFrame* MakePanel(QWidget* parent, const char* name, int left, int top, int width, int height) {
  auto* panel = MakeControl<QFrame>(parent, name, {left, top, width, height});
  panel->setFrameStyle(QFrame::Panel | QFrame::Raised);
  return panel;
}

}  // namespace

TForm1::TForm1(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("Form1"));
  setWindowTitle(QStringLiteral("Form1"));
  // The window's outer frame is 564 x 485, placed at 375, 96; its client area,
  // which Qt sizes, is 556 x 451, with the status bar along its bottom edge.
  resize(556, 451);
  move(375, 96);
  // 12-pixel bold 宋体 (a GB2312 face); where it is not installed, a CJK face
  // of the same size takes its place.
  QFont font(QStringList{QStringLiteral("宋体"), QStringLiteral("SimSun"),
                         QStringLiteral("Noto Sans CJK SC")});
  font.setPixelSize(12);
  font.setBold(true);
  setFont(font);
  // Maroon text; disabled controls keep the style's grey.
  QPalette maroon = palette();
  const QColor kMaroon(0x80, 0x00, 0x00);
  for (const QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive}) {
    for (const QPalette::ColorRole role :
         {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
      maroon.setColor(group, role, kMaroon);
    }
  }
  setPalette(maroon);

  Label1 = MakeControl<QLabel>(this, "Label1", {65, 28, 52, kLabelHeight});
  Label1->setText(QStringLiteral("串口号："));
  ComboBox1 = MakeControl<QComboBox>(this, "ComboBox1", {144, 24, 145, 20});
  ComboBox1->setEditable(true);
  ComboBox1->setInsertPolicy(QComboBox::NoInsert);
  // Completion keeps letter case, so the text shown is the text that selects.
  ComboBox1->completer()->setCaseSensitivity(Qt::CaseSensitive);
  for (const std::string_view name : kBenchPortNames) {
    ComboBox1->addItem(QString::fromLatin1(name.data(), static_cast<qsizetype>(name.size())));
  }

  Button1 = MakeButton(this, "Button1", 419, 44, QStringLiteral("串口初始化"), true);
  Button5 = MakeButton(this, "Button5", 417, 92, QStringLiteral("读卡"), false);
  Button4 = MakeButton(this, "Button4", 421, 140, QStringLiteral("写卡"), false);
  Button7 = MakeButton(this, "Button7", 422, 185, QStringLiteral("释放串口"), true);

  StatusBar1 = MakeControl<QStatusBar>(this, "StatusBar1", {0, 432, 556, 19});
  StatusBar1->setSizeGripEnabled(false);

  Panel2 = MakePanel(this, "Panel2", 32, 64, 273, 87);
  Label6 = MakeLabel(Panel2, "Label6", 108, 4, QStringLiteral("读卡数据"));
  Label2 = MakeLabel(Panel2, "Label2", 44, 38, QStringLiteral("门锁编号："));
  Edit1 = MakeEdit(Panel2, "Edit1", 123, 33, 121);
  Label3 = MakeLabel(Panel2, "Label3", 36, 65, QStringLiteral("作业流水号："));
  Edit2 = MakeEdit(Panel2, "Edit2", 123, 61, 121);

  Panel1 = MakePanel(this, "Panel1", 16, 160, 305, 265);
  Label7 = MakeLabel(Panel1, "Label7", 108, 4, QStringLiteral("写卡数据"));
  Label4 = MakeLabel(Panel1, "Label4", 76, 62, QStringLiteral("门锁编号："));
  Edit3 = MakeEdit(Panel1, "Edit3", 142, 57, 121, QStringLiteral("abcd"));
  Label5 = MakeLabel(Panel1, "Label5", 92, 89, QStringLiteral("时间："));
  Edit4 = MakeEdit(Panel1, "Edit4", 142, 85, 121);
  Label8 = MakeLabel(Panel1, "Label8", 12, 121, QStringLiteral("一小时内的发卡序号："));
  Edit5 = MakeEdit(Panel1, "Edit5", 142, 117, 30, QStringLiteral("1"));
  Label10 = MakeLabel(Panel1, "Label10", 183, 121, QStringLiteral("0-63"));
  Label9 = MakeLabel(Panel1, "Label9", 68, 161, QStringLiteral("时间单位："));
  Edit6 = MakeEdit(Panel1, "Edit6", 142, 157, 38, QStringLiteral("1"));
  Label12 = MakeLabel(Panel1, "Label12", 186, 154, QStringLiteral("0-时,1-天,2-月,"));
  Label11 = MakeLabel(Panel1, "Label11", 191, 169, QStringLiteral("3-年,其它-天"));
  Label13 = MakeLabel(Panel1, "Label13", 68, 192, QStringLiteral("时间长度："));
  Edit7 = MakeEdit(Panel1, "Edit7", 142, 189, 30, QStringLiteral("1"));
  Label14 = MakeLabel(Panel1, "Label14", 68, 224, QStringLiteral("是否挂失："));
  Edit8 = MakeEdit(Panel1, "Edit8", 142, 221, 30, QStringLiteral("1"));
  Label15 = MakeLabel(Panel1, "Label15", 183, 225, QStringLiteral("0-不挂失,1-挂失"));

  connect(Button1, &QPushButton::clicked, this, &TForm1::Button1Click);
  connect(Button5, &QPushButton::clicked, this, &TForm1::Button5Click);
  connect(Button4, &QPushButton::clicked, this, &TForm1::Button4Click);
  connect(Button7, &QPushButton::clicked, this, &TForm1::Button7Click);
  FormCreate();
}

void TForm1::FormCreate() {
  ComboBox1->setCurrentIndex(0);
  Edit4->setText(QLocale::system().toString(QDate::currentDate(), QLocale::ShortFormat));
}

void TForm1::Button1Click() {
  GuardHandler(this, [this] {
    const TBenchOutcome outcome = bench_.InitPort(FromQ(ComboBox1->currentText()));
    ShowResultBox(outcome.MessageText);
    ShowButtons();
    ShowStatus(outcome.StatusText);
  });
}

void TForm1::Button5Click() {
  GuardHandler(this, [this] {
    const TBenchOutcome outcome = bench_.ReadCard();
    ShowStatus(outcome.StatusText);
    if (outcome.Card) {
      Edit1->setText(ToQ(outcome.Card->LockNo));
      Edit3->setText(ToQ(outcome.Card->LockNo));
      Edit2->setText(ToQ(outcome.Card->SerialNo));
      Edit4->setText(ToQ(outcome.Card->TimeText));
    }
    ShowResultBox(outcome.MessageText);
    ShowButtons();
  });
}

void TForm1::Button4Click() {
  GuardHandler(this, [this] {
    TBenchWriteFields fields;
    fields.LockNo = FromQ(Edit3->text());
    fields.TimeText = FromQ(Edit4->text());
    fields.SerialInHour = FromQ(Edit5->text());
    fields.TimeUnit = FromQ(Edit6->text());
    fields.TimeLength = FromQ(Edit7->text());
    fields.LostFlag = FromQ(Edit8->text());
    const TBenchOutcome outcome = bench_.WriteCard(fields);
    ShowResultBox(outcome.MessageText);
    if (outcome.Called) ShowStatus(outcome.StatusText);
  });
}

void TForm1::Button7Click() {
  GuardHandler(this, [this] {
    const TBenchOutcome outcome = bench_.ReleasePort();
    ShowButtons();
    ShowResultBox(outcome.MessageText);
    ShowStatus(outcome.StatusText);
  });
}

void TForm1::ShowResultBox(const std::string& text) {
  ShowMessage(this, ApplicationTitle(), ToQ(text), TMessageIcon::kNone);
}

void TForm1::ShowStatus(const std::string& text) { StatusBar1->showMessage(ToQ(text)); }

void TForm1::ShowButtons() {
  const TBenchButtons& buttons = bench_.Buttons();
  Button5->setEnabled(buttons.Button5);
  Button4->setEnabled(buttons.Button4);
  Button7->setEnabled(buttons.Button7);
}

void NameEncoderBenchApplication() {
  // The application name, not a display name: Qt adds a display name to every
  // window title, and the main window's title is "Form1" alone.
  QApplication::setApplicationName(QStringLiteral("EncoderBench"));
  SetApplicationTitle(QStringLiteral("EncoderBench"));
}
