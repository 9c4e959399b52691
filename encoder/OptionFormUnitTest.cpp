/*
 * Drives the real options window with simulated keys and clicks, then compares the widgets, the
 * options in memory and the exact bytes of the options file. A test that expects a box sets up the
 * answer before it clicks, because the click does not return while a modal box is open. The device
 * lock is probed as well, since it must be free whenever a window or box is on screen.
 */
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <QtTest>
#include <memory>
#include <mutex>
#include <thread>

#include <sys/stat.h>

#include "common/testing/TempDirUnit.h"
#include "encoder/OptionFormUnit.h"
#include "encoder/OptionUnit.h"
#include "encoder/VeskDoorLockUnit.h"
#include "gui/MessageBoxUnit.h"
#include "gui/testing/ModalAnswerUnit.h"
#include "settings/LogFileUnit.h"

namespace {

// Answer timeouts used where no box must appear; waited out so that a
// leftover answerer cannot meet a later test's box.
constexpr int kNoBoxMs = 300;

// The probe runs in a second thread because try_lock on a std::mutex that the calling thread
// already holds is undefined. The join comes before the read of `free`, so the result is complete,
// and the lock is released again when the lambda ends.
bool DeviceLockIsFreeForAnotherThread() {
  bool free = false;
  std::thread other([&free] {
    std::unique_lock<std::mutex> lock(DeviceLock(), std::try_to_lock);
    free = lock.owns_lock();
  });
  other.join();
  return free;
}

}  // namespace

class TOptionFormTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() { SetApplicationTitle("青禾Tavo门锁接口"); }

  // Qt Test calls this before each test function. The stored values COM2, 9 and 10 all differ from
  // the defaults COM1, 1 and 01, so a file that was not loaded would show up.
  void init() {
    dir_ = std::make_unique<TTempDir>();
    file_ = (*dir_ / "Option.ini").string();
    WriteFileBytes(file_, "[DoorlockOption]\r\nPortName=COM2\r\nCurrentXH=9\r\nCurrenthour=10\r\n");
    option_ = std::make_unique<TOption>(file_);
    option_->Load();
  }

  // Each window is a local of its test and is gone by now, which keeps the rule that the options
  // outlive the window.
  void cleanup() {
    option_.reset();
    dir_.reset();
  }

  void ControlsAreNamedAndPlacedAtTheirFixedPositions() {
    option_->PortName = "COM12";  // not in the list: shown as text all the same
    TOptionForm form(*option_);
    QCOMPARE(form.windowTitle(), QString("OptionForm"));
    // The 331 x 224 frame holds a 323 x 190 client area.
    QCOMPARE(form.size(), QSize(323, 190));
    auto* label = form.findChild<QLabel*>("Label1");
    auto* combo = form.findChild<QComboBox*>("PortCmb");
    auto* ok = form.findChild<QPushButton*>("OKBtn");
    auto* cancel = form.findChild<QPushButton*>("CancelBtn");
    // findChild gives null for a missing name, so the pointers are checked before the first use.
    QVERIFY(label && combo && ok && cancel);
    QCOMPARE(label->geometry(), QRect(49, 49, 72, 13));
    QCOMPARE(label->text(), QString("端口设置:"));
    QCOMPARE(combo->geometry(), QRect(128, 48, 145, 21));
    QVERIFY(combo->isEditable());
    QStringList items;
    for (int i = 0; i < combo->count(); ++i) items << combo->itemText(i);
    // The list ends at COM10 although GetPortIndex knows names up to COM12; the last two have to
    // be typed.
    QCOMPARE(items, QStringList({"COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7", "COM8",
                                 "COM9", "COM10"}));
    QCOMPARE(combo->currentText(), QString("COM12"));
    QCOMPARE(ok->geometry(), QRect(64, 107, 75, 25));
    QCOMPARE(ok->text(), QString("确定"));
    QCOMPARE(cancel->geometry(), QRect(184, 106, 75, 25));
    QCOMPARE(cancel->text(), QString("取消"));
    // The picture is taken only when the variable is set; an ordinary run skips this block.
    const QString shots = qEnvironmentVariable("VESK_SCREENSHOT_DIR");
    if (!shots.isEmpty()) {
      option_->PortName = "COM1";
      TOptionForm shown(*option_);
      shown.show();
      shown.grab().save(QDir(shots).filePath("options-window.png"));
    }
  }

  void OkWithANewPortSavesAndAsksForARestart() {
    TOptionForm form(*option_);
    form.show();
    auto* combo = form.findChild<QComboBox*>("PortCmb");
    QCOMPARE(combo->currentText(), QString("COM2"));
    // Key clicks go into the text already there, so COM2 is removed first to leave exactly COM11.
    combo->lineEdit()->clear();
    QTest::keyClicks(combo->lineEdit(), "COM11");
    TSeenMessage seen;
    bool lockFreeDuringBox = false;
    // Runs inside the mouseClick below, while the box is up. That is the only moment at which the
    // lock can be checked against the rule that it is never held during a message box; accept()
    // then lets the click return.
    ActOnNextModal<QMessageBox>([&](QMessageBox* box) {
      lockFreeDuringBox = DeviceLockIsFreeForAnotherThread();
      seen = {true, box->windowTitle(), box->text(), box->icon()};
      box->accept();
    });
    QTest::mouseClick(form.findChild<QPushButton*>("OKBtn"), Qt::LeftButton);
    QVERIFY(seen.Shown);
    QCOMPARE(seen.Title, QString("提示"));
    QCOMPARE(seen.Text, QString("参数已经发生变化,请重新启动程序"));
    QCOMPARE(seen.Icon, QMessageBox::Information);
    QVERIFY(lockFreeDuringBox);
    QVERIFY(!form.isVisible());
    QCOMPARE(form.result(), int(QDialog::Accepted));
    // Only the port changes: the counter 9 and the hour 10 are written back as init loaded them.
    QCOMPARE(
        ReadFileBytes(file_),
        std::string("[DoorlockOption]\r\nPortName=COM11\r\nCurrentXH=9\r\nCurrenthour=10\r\n"));
  }

  void OkWithTheSamePortSavesWithoutAMessage() {
    // The options object still holds COM2, 9 and 10 from init, so finding them in this file
    // afterwards proves that OK saves even when the port is unchanged.
    WriteFileBytes(file_, "[SysOption]\r\nWriteLog=1\r\n");  // the keys are not there yet
    TOptionForm form(*option_);
    form.show();
    form.findChild<QComboBox*>("PortCmb")->setCurrentIndex(1);  // COM2 again
    TSeenMessage seen;
    AnswerNextMessageBox(&seen, kNoBoxMs);
    QTest::mouseClick(form.findChild<QPushButton*>("OKBtn"), Qt::LeftButton);
    // Waits 400 ms in total, 100 ms longer than the answerer stays armed.
    QTest::qWait(kNoBoxMs + 100);
    QVERIFY(!seen.Shown);
    QVERIFY(!form.isVisible());
    QCOMPARE(ReadFileBytes(file_),
             std::string("[SysOption]\r\nWriteLog=1\r\n"
                         "[DoorlockOption]\r\nPortName=COM2\r\nCurrentXH=9\r\nCurrenthour=10\r\n"));
  }

  void ASaveErrorIsShownAndTheWindowStaysOpen() {
    const std::string before = ReadFileBytes(file_);
    // Without write permission on the file Save throws, and the window has to turn that error into
    // a box.
    QCOMPARE(chmod(file_.c_str(), 0444), 0);
    TOptionForm form(*option_);
    form.show();
    // Index 4 is COM5, so the failing save is one with a changed port.
    form.findChild<QComboBox*>("PortCmb")->setCurrentIndex(4);
    TSeenMessage seen;
    AnswerNextMessageBox(&seen);
    QTest::mouseClick(form.findChild<QPushButton*>("OKBtn"), Qt::LeftButton);
    QVERIFY(seen.Shown);
    // This is the application title set in initTestCase, not the title of the restart message.
    QCOMPARE(seen.Title, QString("青禾Tavo门锁接口"));
    QCOMPARE(seen.Text, QString::fromStdString("Unable to write to " + file_));
    QCOMPARE(seen.Icon, QMessageBox::Critical);
    QVERIFY(form.isVisible());
    // The lock must also be released when Save leaves by an exception.
    QVERIFY(DeviceLockIsFreeForAnotherThread());
    QCOMPARE(ReadFileBytes(file_), before);
  }

  void CancelStoresNothing() {
    const std::string before = ReadFileBytes(file_);
    TOptionForm form(*option_);
    form.show();
    auto* combo = form.findChild<QComboBox*>("PortCmb");
    combo->lineEdit()->clear();
    QTest::keyClicks(combo->lineEdit(), "COM9");
    TSeenMessage seen;
    AnswerNextMessageBox(&seen, kNoBoxMs);
    QTest::mouseClick(form.findChild<QPushButton*>("CancelBtn"), Qt::LeftButton);
    QTest::qWait(kNoBoxMs + 100);
    QVERIFY(!seen.Shown);
    QVERIFY(!form.isVisible());
    QCOMPARE(form.result(), int(QDialog::Rejected));
    // The typed COM9 must reach neither the options in memory nor the file.
    QCOMPARE(option_->PortName, std::string("COM2"));
    QCOMPARE(ReadFileBytes(file_), before);
  }

  void ShowOptionShowsTheWindowModallyWithoutAnOwnerAndFreesIt() {
    TLogFile log(*dir_ / "x.LOG", nullptr);
    TVeskDoorLock door(*option_, log);
    bool seen = false;
    // Runs while ShowOption is still inside exec(); the click on Cancel ends that loop and lets
    // ShowOption return.
    ActOnNextModal<TOptionForm>([&](TOptionForm* form) {
      seen = true;
      QVERIFY(form->parentWidget() == nullptr);
      QVERIFY(form->isModal());
      QVERIFY(DeviceLockIsFreeForAnotherThread());
      QTest::mouseClick(form->findChild<QPushButton*>("CancelBtn"), Qt::LeftButton);
    });
    door.ShowOption();
    QVERIFY(seen);
    QTest::qWait(10);  // let deferred deletions run
    // The window has no parent, so one that was not freed would still be listed here, even if
    // hidden.
    for (QWidget* w : QApplication::topLevelWidgets())
      QVERIFY(qobject_cast<TOptionForm*>(w) == nullptr);
  }

  void CentredOnTheMainWindow() {
    QMainWindow main;
    main.setGeometry(150, 120, 857, 442);
    main.show();
    // The window centres itself when it is built, so the main window must be on screen with its
    // final frame first.
    QVERIFY(QTest::qWaitForWindowExposed(&main));
    TOptionForm form(*option_);
    // The distance is |dx| + |dy|: an offset of 1,1 gives 2 and passes, while 2,1 gives 3 and
    // fails. The small margin absorbs the rounding of integer centres.
    const QPoint delta = form.frameGeometry().center() - main.frameGeometry().center();
    QVERIFY2(delta.manhattanLength() <= 2,
             qPrintable(QString("off by %1,%2").arg(delta.x()).arg(delta.y())));
  }

 private:
  std::unique_ptr<TTempDir> dir_;
  std::string file_;
  std::unique_ptr<TOption> option_;
};

// Creates the application object and runs the private slots. The .moc include after it is needed
// because a Q_OBJECT class is defined in a .cpp file.
QTEST_MAIN(TOptionFormTest)
#include "OptionFormUnitTest.moc"
