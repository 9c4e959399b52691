// EncoderBench's windows on the offscreen platform, against the simulated
// encoder library from bin/ with its state in each test's temporary folder.
#include <QApplication>
#include <QComboBox>
#include <QDate>
#include <QDir>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMessageBox>
#include <QPushButton>
#include <QStatusBar>
#include <QTest>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "common/testing/TempDirUnit.h"
#include "encoder-bench/Unit1.h"
#include "encoder-bench/Unit2.h"
#include "gui/testing/ModalAnswerUnit.h"

namespace {

// What a message box showed, and what the window showed meanwhile.
struct TBox : TSeenMessage {
  QString StatusAtBox;
  bool Button5AtBox = false;
  bool Button4AtBox = false;
};

// Clicks `button` and answers the message box it opens with OK.
TBox ClickAndAnswer(TForm1* form, QPushButton* button) {
  auto box = std::make_shared<TBox>();
  ActOnNextModal<QMessageBox>([box, form](QMessageBox* shown) {
    RecordMessageBox(shown, box.get());
    box->StatusAtBox = form->StatusBar1->currentMessage();
    box->Button5AtBox = form->Button5->isEnabled();
    box->Button4AtBox = form->Button4->isEnabled();
    shown->accept();
  });
  QTest::mouseClick(button, Qt::LeftButton);
  return *box;
}

// Reads back "\xHH" and "\\" in a value of the simulator's state file.
std::string Unescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '\\') {
      out += '\\';
      ++i;
    } else if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x') {
      out += static_cast<char>(std::stoi(text.substr(i + 2, 2), nullptr, 16));
      i += 3;
    } else {
      out += text[i];
    }
  }
  return out;
}

// "key=value" lines of a simulator file; none when the file is missing.
std::map<std::string, std::string> ReadKeys(const std::filesystem::path& file) {
  std::map<std::string, std::string> keys;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    const size_t eq = line.find('=');
    if (eq != std::string::npos && line[0] != '#') keys[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return keys;
}

QString TodayShort() {
  return QLocale::system().toString(QDate::currentDate(), QLocale::ShortFormat);
}

}  // namespace

class TUnit1Test : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() { NameEncoderBenchApplication(); }

  void init() {
    dir_ = std::make_unique<TTempDir>();
    // Read by the library at every call.
    QVERIFY(setenv("VESKCOM_SIM_STATE", StatePath().c_str(), 1) == 0);
    form_ = std::make_unique<TForm1>();
  }

  void cleanup() {
    form_.reset();
    unsetenv("VESKCOM_SIM_STATE");
    dir_.reset();
  }

  void windowAndControlsAtStart_data() {
    QTest::addColumn<QString>("parent");
    QTest::addColumn<QRect>("geometry");  // width -1: as wide as the text
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("enabled");
    const auto row = [](const char* name, const char* parent, QRect geometry, const char* text,
                        bool enabled = true) {
      QTest::newRow(name) << QString::fromLatin1(parent) << geometry << QString::fromUtf8(text)
                          << enabled;
    };
    row("Label1", "Form1", {65, 28, 52, 12}, "串口号：");
    row("ComboBox1", "Form1", {144, 24, 145, 20}, "COM1");
    row("Button1", "Form1", {419, 44, 75, 25}, "串口初始化");
    row("Button5", "Form1", {417, 92, 75, 25}, "读卡", false);
    row("Button4", "Form1", {421, 140, 75, 25}, "写卡", false);
    row("Button7", "Form1", {422, 185, 75, 25}, "释放串口");
    row("StatusBar1", "Form1", {0, 432, 556, 19}, "");
    row("Panel2", "Form1", {32, 64, 273, 87}, "");
    row("Label6", "Panel2", {108, 4, -1, 12}, "读卡数据");
    row("Label2", "Panel2", {44, 38, -1, 12}, "门锁编号：");
    row("Edit1", "Panel2", {123, 33, 121, 20}, "");
    row("Label3", "Panel2", {36, 65, -1, 12}, "作业流水号：");
    row("Edit2", "Panel2", {123, 61, 121, 20}, "");
    row("Panel1", "Form1", {16, 160, 305, 265}, "");
    row("Label7", "Panel1", {108, 4, -1, 12}, "写卡数据");
    row("Label4", "Panel1", {76, 62, -1, 12}, "门锁编号：");
    row("Edit3", "Panel1", {142, 57, 121, 20}, "abcd");
    row("Label5", "Panel1", {92, 89, -1, 12}, "时间：");
    row("Label8", "Panel1", {12, 121, -1, 12}, "一小时内的发卡序号：");
    row("Edit5", "Panel1", {142, 117, 30, 20}, "1");
    row("Label10", "Panel1", {183, 121, -1, 12}, "0-63");
    row("Label9", "Panel1", {68, 161, -1, 12}, "时间单位：");
    row("Edit6", "Panel1", {142, 157, 38, 20}, "1");
    row("Label12", "Panel1", {186, 154, -1, 12}, "0-时,1-天,2-月,");
    row("Label11", "Panel1", {191, 169, -1, 12}, "3-年,其它-天");
    row("Label13", "Panel1", {68, 192, -1, 12}, "时间长度：");
    row("Edit7", "Panel1", {142, 189, 30, 20}, "1");
    row("Label14", "Panel1", {68, 224, -1, 12}, "是否挂失：");
    row("Edit8", "Panel1", {142, 221, 30, 20}, "1");
    row("Label15", "Panel1", {183, 225, -1, 12}, "0-不挂失,1-挂失");
  }

  void windowAndControlsAtStart() {
    QFETCH(QString, parent);
    QFETCH(QRect, geometry);
    QFETCH(QString, text);
    QFETCH(bool, enabled);
    auto* control = form_->findChild<QWidget*>(QString::fromLatin1(QTest::currentDataTag()));
    QVERIFY(control != nullptr);
    QCOMPARE(control->parentWidget()->objectName(), parent);
    QCOMPARE(control->pos(), geometry.topLeft());
    if (geometry.width() >= 0) QCOMPARE(control->width(), geometry.width());
    QCOMPARE(control->height(), geometry.height());
    QCOMPARE(control->isEnabled(), enabled);
    if (auto* combo = qobject_cast<QComboBox*>(control)) {
      QCOMPARE(combo->currentText(), text);
    } else if (auto* bar = qobject_cast<QStatusBar*>(control)) {
      QCOMPARE(bar->currentMessage(), text);
    } else if (!qobject_cast<QLabel*>(control) && qobject_cast<QFrame*>(control)) {
      QVERIFY(control->findChildren<QWidget*>().size() > 0);  // a panel
    } else {
      QCOMPARE(control->property("text").toString(), text);
    }
  }

  void formAtStart() {
    QCOMPARE(form_->windowTitle(), QStringLiteral("Form1"));
    // The 564 x 485 frame placed at 375, 96 holds a 556 x 451 client area, whose
    // bottom edge is the status bar's.
    QCOMPARE(form_->pos(), QPoint(375, 96));
    QCOMPARE(form_->size(), QSize(556, 451));
    QCOMPARE(form_->StatusBar1->geometry().bottomRight(), form_->rect().bottomRight());
    QCOMPARE(form_->font().family(), QStringLiteral("宋体"));
    QCOMPARE(form_->font().pixelSize(), 12);
    QVERIFY(form_->font().bold());
    for (const auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
      QCOMPARE(form_->palette().color(role), QColor(128, 0, 0));
    }
    QCOMPARE(form_->Edit4->text(), TodayShort());
    QStringList entries;
    for (int i = 0; i < form_->ComboBox1->count(); ++i) entries << form_->ComboBox1->itemText(i);
    QCOMPARE(entries, QStringList({"COM1", "COM2", "COM3", "COM4"}));
    QCOMPARE(form_->ComboBox1->currentIndex(), 0);
    QVERIFY(form_->ComboBox1->isEditable());
    QCOMPARE(QApplication::applicationDisplayName(), QStringLiteral("EncoderBench"));
  }

  void form2IsAnEmptyWindowNeverShown() {
    TForm2 form2;
    QCOMPARE(form2.windowTitle(), QStringLiteral("Form2"));
    QCOMPARE(form2.size(), QSize(696, 480));
    QVERIFY(form2.isWindow());
    QVERIFY(form2.findChildren<QWidget*>().isEmpty());
    QVERIFY(!form2.isVisible());
  }

  void button1OpensTheSelectedPort_data() {
    QTest::addColumn<int>("selectIndex");  // -1: type `typed` instead
    QTest::addColumn<QString>("typed");
    QTest::addColumn<int>("result");
    QTest::addColumn<QString>("port");  // as the simulator records it
    // The simulator answers 4 to a port index outside 0..11, such as -1.
    QTest::newRow("COM1 selected") << 0 << "" << 0 << "COM1";
    QTest::newRow("COM4 selected") << 3 << "" << 0 << "COM4";
    QTest::newRow("COM2 typed") << -1 << "COM2" << 0 << "COM2";
    QTest::newRow("com1 typed selects nothing") << -1 << "com1" << 4 << "closed";
    QTest::newRow("COM5 typed selects nothing") << -1 << "COM5" << 4 << "closed";
  }

  void button1OpensTheSelectedPort() {
    QFETCH(int, selectIndex);
    QFETCH(QString, typed);
    QFETCH(int, result);
    QFETCH(QString, port);
    ShowForm();
    if (selectIndex >= 0) {
      form_->ComboBox1->setCurrentIndex(selectIndex);
    } else {
      form_->ComboBox1->lineEdit()->clear();
      QTest::keyClicks(form_->ComboBox1->lineEdit(), typed);
      QCOMPARE(form_->ComboBox1->currentText(), typed);
    }
    const TBox box = ClickAndAnswer(form_.get(), form_->Button1);
    QVERIFY(box.Shown);
    QCOMPARE(box.Title, QStringLiteral("EncoderBench"));
    QCOMPARE(box.Text, QStringLiteral("返回值: ") + QString::number(result));
    QCOMPARE(box.Icon, QMessageBox::NoIcon);
    QCOMPARE(box.StatusAtBox, QString());  // the status bar follows the box
    QCOMPARE(form_->StatusBar1->currentMessage(),
             QStringLiteral("初始化反回值:") + QString::number(result));
    QCOMPARE(form_->Button5->isEnabled(), result == 0);
    QVERIFY(!form_->Button4->isEnabled());
    QVERIFY(form_->Button7->isEnabled());
    QCOMPARE(State("port", "closed"), port.toStdString());
    QCOMPARE(form_->ComboBox1->count(), 4);  // typing inserts nothing
  }

  void readFillsTheEditsAndEnablesWriting() {
    WriteState("slot=card\ncard.LockNo=00000101\ncard.CardData=240501140110011\n");
    ShowForm();
    OpenPort();
    const TBox box = ClickAndAnswer(form_.get(), form_->Button5);
    QVERIFY(box.Shown);
    QCOMPARE(box.Text, QStringLiteral("返回值: 0"));
    QCOMPARE(box.Icon, QMessageBox::NoIcon);
    QCOMPARE(box.StatusAtBox, QStringLiteral("读卡反回值:0"));  // the status bar comes first
    QVERIFY(!box.Button4AtBox);                                 // writing after the box
    QCOMPARE(form_->Edit1->text(), QStringLiteral("00000101"));
    QCOMPARE(form_->Edit3->text(), QStringLiteral("00000101"));
    QCOMPARE(form_->Edit2->text(), QStringLiteral("2405011401"));
    QCOMPARE(form_->Edit4->text(), QStringLiteral("24050114"));
    QVERIFY(form_->Button4->isEnabled());
  }

  void readErrorEmptiesTheEditsAndDisablesWriting() {
    // The second read returns 9 and writes nothing into the buffers.
    WriteState(
        "slot=card\ncard.LockNo=00000101\ncard.CardData=240501140110011\n"
        "queue.tem_readmsdata1=0 9\n");
    ShowForm();
    OpenPort();
    QVERIFY(ClickAndAnswer(form_.get(), form_->Button5).Shown);
    QVERIFY(form_->Button4->isEnabled());
    const TBox box = ClickAndAnswer(form_.get(), form_->Button5);
    QCOMPARE(box.Text, QStringLiteral("返回值: 9"));
    QCOMPARE(form_->StatusBar1->currentMessage(), QStringLiteral("读卡反回值:9"));
    for (QLineEdit* edit : {form_->Edit1, form_->Edit2, form_->Edit3, form_->Edit4}) {
      QCOMPARE(edit->text(), QString());
    }
    QVERIFY(!form_->Button4->isEnabled());
    QVERIFY(form_->Button5->isEnabled());
  }

  void writeSendsTheFieldsToTheLibrary() {
    const QString startLockNo = form_->Edit3->text();
    const QString startTime = form_->Edit4->text();
    WriteState("slot=card\ncard.LockNo=00000101\ncard.CardData=240501140110011\n");
    ShowForm();
    OpenPort();
    QVERIFY(ClickAndAnswer(form_.get(), form_->Button5).Shown);  // enables writing
    form_->Edit3->setText(startLockNo);                          // the read replaced both
    form_->Edit4->setText(startTime);

    TBox box = ClickAndAnswer(form_.get(), form_->Button4);
    QCOMPARE(box.Title, QStringLiteral("EncoderBench"));
    QCOMPARE(box.Text, QStringLiteral("返回值: 0"));
    QCOMPARE(box.Icon, QMessageBox::NoIcon);
    QCOMPARE(box.StatusAtBox, QStringLiteral("读卡反回值:0"));  // the status bar follows the box
    QCOMPARE(form_->StatusBar1->currentMessage(), QStringLiteral("写卡反回值:0"));
    QCOMPARE(Unescape(State("last_write.LockNo")), std::string("abcd"));
    QCOMPARE(Unescape(State("last_write.TimeText")), TodayShort().toStdString());
    for (const char* key : {"last_write.SerialInHour", "last_write.TimeUnit",
                            "last_write.TimeLength", "last_write.LostFlag"}) {
      QCOMPARE(State(key), std::string("1"));
    }

    // Typed text reaches the library as GBK.
    form_->Edit3->setText(QStringLiteral("门锁"));
    form_->Edit8->setText(QStringLiteral("0"));
    box = ClickAndAnswer(form_.get(), form_->Button4);
    QCOMPARE(box.Text, QStringLiteral("返回值: 0"));
    QCOMPARE(Unescape(State("last_write.LockNo")), std::string("\xC3\xC5\xCB\xF8"));
    QCOMPARE(State("last_write.LostFlag"), std::string("0"));
  }

  void fieldThatIsNoIntegerStopsTheWrite() {
    WriteState("slot=card\ncard.LockNo=00000101\ncard.CardData=24050114\n");
    ShowForm();
    OpenPort();
    QVERIFY(ClickAndAnswer(form_.get(), form_->Button5).Shown);
    QVERIFY(form_->Button4->isEnabled());
    const QString status = form_->StatusBar1->currentMessage();

    form_->Edit7->setText(QStringLiteral("<b>1天</b>"));
    const TBox box = ClickAndAnswer(form_.get(), form_->Button4);
    QVERIFY(box.Shown);
    QCOMPARE(box.Title, QStringLiteral("EncoderBench"));
    QCOMPARE(box.Text, QStringLiteral("'<b>1天</b>' is not a valid integer value"));
    QCOMPARE(box.Format, Qt::PlainText);  // shown as typed, not as markup
    QCOMPARE(box.Icon, QMessageBox::Critical);
    QCOMPARE(form_->StatusBar1->currentMessage(), status);
    QCOMPARE(Calls("tem_writemsdata1"), 0);
    QVERIFY(form_->Button4->isEnabled());
  }

  void overLongLockNumberIsRefused() {
    WriteState("slot=card\ncard.LockNo=00000101\ncard.CardData=24050114\n");
    ShowForm();
    OpenPort();
    QVERIFY(ClickAndAnswer(form_.get(), form_->Button5).Shown);
    const QString status = form_->StatusBar1->currentMessage();

    form_->Edit3->setText(QString(193, QLatin1Char('A')));
    TBox box = ClickAndAnswer(form_.get(), form_->Button4);
    QCOMPARE(box.Title, QStringLiteral("EncoderBench"));
    QCOMPARE(box.Text, QStringLiteral("门锁编号太长（最多192字节）"));
    QCOMPARE(form_->StatusBar1->currentMessage(), status);
    QCOMPARE(Calls("tem_writemsdata1"), 0);

    form_->Edit3->setText(QString(192, QLatin1Char('A')));
    box = ClickAndAnswer(form_.get(), form_->Button4);
    QCOMPARE(box.Text, QStringLiteral("返回值: 0"));
    QCOMPARE(State("last_write.LockNo"), std::string(192, 'A'));
  }

  void button7ReleasesThePort() {
    WriteState("slot=card\ncard.LockNo=00000101\ncard.CardData=24050114\n");
    ShowForm();
    OpenPort();
    QVERIFY(ClickAndAnswer(form_.get(), form_->Button5).Shown);
    QVERIFY(form_->Button4->isEnabled() && form_->Button5->isEnabled());

    const TBox box = ClickAndAnswer(form_.get(), form_->Button7);
    QCOMPARE(box.Title, QStringLiteral("EncoderBench"));
    QCOMPARE(box.Text, QStringLiteral("返回值: 0"));
    QCOMPARE(box.Icon, QMessageBox::NoIcon);
    QVERIFY(!box.Button4AtBox && !box.Button5AtBox);  // disabled before the box
    QCOMPARE(box.StatusAtBox, QStringLiteral("读卡反回值:0"));
    QCOMPARE(form_->StatusBar1->currentMessage(), QStringLiteral("关串口反回值:0"));
    QVERIFY(!form_->Button4->isEnabled());
    QVERIFY(!form_->Button5->isEnabled());
    QVERIFY(form_->Button1->isEnabled() && form_->Button7->isEnabled());
    QCOMPARE(State("port", "closed"), std::string("closed"));
  }

  // With VESK_SCREENSHOT_DIR set, saves the window after the port was opened
  // as <dir>/encoder-bench.png.
  void screenshot() {
    const QString dir = qEnvironmentVariable("VESK_SCREENSHOT_DIR");
    if (dir.isEmpty()) QSKIP("VESK_SCREENSHOT_DIR is not set");
    ShowForm();
    OpenPort();
    QVERIFY(form_->grab().save(QDir(dir).filePath(QStringLiteral("encoder-bench.png"))));
  }

 private:
  std::filesystem::path StatePath() const { return *dir_ / "veskcom-sim.state"; }

  void WriteState(const std::string& text) {
    // Replaced whole, as the simulator expects of a state file.
    const std::filesystem::path temp = *dir_ / "state.tmp";
    WriteFileBytes(temp, text);
    std::filesystem::rename(temp, StatePath());
  }

  std::string State(const std::string& key, const std::string& missing = "") const {
    const auto keys = ReadKeys(StatePath());
    const auto it = keys.find(key);
    return it == keys.end() ? missing : it->second;
  }

  int Calls(const std::string& function) const {
    const auto keys = ReadKeys(StatePath().string() + ".calls");
    const auto it = keys.find("calls." + function);
    return it == keys.end() ? 0 : std::stoi(it->second);
  }

  void ShowForm() {
    form_->show();
    QVERIFY(QTest::qWaitForWindowExposed(form_.get()));
  }

  // Button1 with COM1 selected; the port opens and reading is enabled.
  void OpenPort() {
    const TBox box = ClickAndAnswer(form_.get(), form_->Button1);
    QCOMPARE(box.Text, QStringLiteral("返回值: 0"));
    QVERIFY(form_->Button5->isEnabled());
  }

  std::unique_ptr<TTempDir> dir_;
  std::unique_ptr<TForm1> form_;
};

QTEST_MAIN(TUnit1Test)
#include "Unit1Test.moc"
