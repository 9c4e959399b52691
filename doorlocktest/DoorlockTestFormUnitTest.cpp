// Window tests of the door-lock test window on the offscreen platform, against
// a recording device and a real record store in a temporary folder.
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <sqlite3.h>

#include "common/ClockUnit.h"
#include "common/DateTimeUnit.h"
#include "common/TextCodecUnit.h"
#include "common/testing/DateTimeTestUnit.h"
#include "common/testing/TempDirUnit.h"
#include "doorlocktest/DoorlockTestFormUnit.h"
#include "encoder/BaseDoorlockUnit.h"
#include "gui/MessageBoxUnit.h"
#include "gui/testing/ModalAnswerUnit.h"
#include "records/DoorlockRecordManagerUnit.h"
#include "settings/LogFileUnit.h"
#include "settings/SysOptionUnit.h"

namespace {

using vesk_testing::At;

// Records every call and answers as told; checks that the job lock is held.
class TRecordingDoorlock : public TBaseDoorlock {
 public:
  // Keeps its own copies of the texts, so a test can compare them after the references passed to
  // WriteCard have gone.
  struct TWrite {
    std::string RegisterId, BuildingCode, FloorCode, RoomNo, GuestName;
    TDateTime StartDate, StartTime, EndDate, EndTime;
    bool IsCopy;
  };

  bool OpenPort() override { return Note("OpenPort"); }
  bool ClosePort() override { return Note("ClosePort"); }
  void Beep() override { Note("Beep"); }
  bool EraseCard() override { return Note("EraseCard"); }
  // On failure CardNo is left untouched, so the 0 the window then shows is not this device's
  // doing.
  bool ReadCard(int64_t& CardNo) override {
    Note("ReadCard");
    if (!succeed) return false;
    CardNo = cardNo;
    return true;
  }
  // The arguments are stored before succeed is looked at, so writes counts attempts, failed ones
  // included.
  bool WriteCard(const std::string& RegisterId, const std::string& BuildingCode,
                 const std::string& FloorCode, const std::string& RoomNo,
                 const std::string& GuestName, TDateTime StartDate, TDateTime StartTime,
                 TDateTime EndDate, TDateTime EndTime, bool IsCopy, int64_t& CardNo) override {
    Note("WriteCard");
    writes.push_back({RegisterId, BuildingCode, FloorCode, RoomNo, GuestName, StartDate, StartTime,
                      EndDate, EndTime, IsCopy});
    if (!succeed) return false;
    CardNo = cardNo;
    return true;
  }

  bool Note(const char* what) {
    // Noted before the outcome is known, so calls holds the failed calls too, in the order they
    // came.
    calls << what;
    if (DoorlockJobLock().try_lock()) {
      DoorlockJobLock().unlock();
      // Set but not cleared again, so one check at the end of a test covers all the calls before
      // it.
      lockMissing = true;
    }
    return succeed;
  }

  QStringList calls;
  std::vector<TWrite> writes;
  bool succeed = true;
  bool lockMissing = false;
  // Larger than 32 bits can hold, so a card number cut to an int on its way to the box or the
  // table would show.
  int64_t cardNo = 1104410640659;
};

}  // namespace

// Qt Test runs each private slot as a test of its own, apart from init and cleanup, which it calls
// around each one, and the _data slot, which supplies rows. The tests press the real buttons, then
// look at the recording device, the database file and the log.
class DoorlockTestFormTest : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<TTempDir> dir_;
  std::unique_ptr<TSysOption> options_;
  std::unique_ptr<TLogFile> log_;
  std::unique_ptr<TDoorlockRecordManager> store_;
  std::unique_ptr<TRecordingDoorlock> device_;
  // The tests' expected times follow from this moment: 14:30:15 gives a proposed check-in of
  // 13:30:15, one hour earlier, and a check-out two days later.
  TFixedClock clock_{At(2024, 5, 1, 14, 30, 15)};

  // Reads the database file over a connection of its own, past the store object, so it sees only
  // what has been committed. A statement that cannot be prepared gives no rows, just as an empty
  // table does.
  std::vector<std::vector<std::string>> Query(const char* sql) {
    sqlite3* db = nullptr;
    sqlite3_open((*dir_ / "Client.db").c_str(), &db);
    sqlite3_stmt* stmt = nullptr;
    std::vector<std::vector<std::string>> rows;
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK) {
      while (sqlite3_step(stmt) == SQLITE_ROW) {
        std::vector<std::string> row;
        for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
          const auto* text = sqlite3_column_text(stmt, i);
          // A NULL column and an empty text both come out as "", so a comparison with "" cannot
          // tell them apart.
          row.emplace_back(text == nullptr ? "" : reinterpret_cast<const char*>(text));
        }
        rows.push_back(row);
      }
    }
    // The statement has to go before the connection, because sqlite3_close refuses while one is
    // open. Finalizing the null statement of a failed prepare does nothing.
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return rows;
  }

  // Asks the store itself by the joined room key: building "00", floor "01" and room "01" make
  // "000101". 0.0 stands for a room without a stored time.
  TDateTime StoredTime(const char* room) { return DoorlockRecordManager->GetLastCheckInTime(room); }

 private slots:
  // Builds the objects in the order they depend on each other: the log takes the options, the
  // store takes the log. The fixed clock goes in first, so whatever asks for the process time from
  // here on gets the test's.
  void init() {
    SetProcessClock(&clock_);
    dir_ = std::make_unique<TTempDir>();
    options_ = std::make_unique<TSysOption>((*dir_ / "Option.ini").string());
    options_->Load();
    SystemOptions = options_.get();
    log_ = std::make_unique<TLogFile>(*dir_ / "test.LOG", options_.get());
    LogFile = log_.get();
    store_ = std::make_unique<TDoorlockRecordManager>(*dir_ / "Client.db", log_.get());
    store_->Open();
    DoorlockRecordManager = store_.get();
    device_ = std::make_unique<TRecordingDoorlock>();
    Doorlock = device_.get();
  }

  void cleanup() {
    // The process-wide pointers are cleared before their objects go, so none is left pointing at a
    // destroyed one. The objects then go in reverse order of creation, and the folder last, since
    // the database and the log lie in it.
    Doorlock = nullptr;
    DoorlockRecordManager = nullptr;
    LogFile = nullptr;
    SystemOptions = nullptr;
    device_.reset();
    store_.reset();
    log_.reset();
    options_.reset();
    dir_.reset();
    SetProcessClock(nullptr);
  }

  void opensWithItsInitialValues() {
    TDoorlockTestForm form;
    QCOMPARE(form.windowTitle(), QStringLiteral("测试"));
    QCOMPARE(form.size(), QSize(599, 394));
    QCOMPARE(form.RoomBuildingCodeTxt->text(), QStringLiteral("00"));
    QCOMPARE(form.RoomFloorCodeTxt->text(), QStringLiteral("01"));
    QCOMPARE(form.RoomNoTxt->text(), QStringLiteral("01"));
    QCOMPARE(form.CheckInDateTimeTxt->text(), QStringLiteral("2024-05-01 13:30:15"));
    QCOMPARE(form.CheckOutDateTimeTxt->text(), QStringLiteral("2024-05-03 14:30:15"));
    QVERIFY(form.CardNoTxt->text().isEmpty());
    QVERIFY(!form.IsCopyCheckBox->isChecked());
    const std::pair<QWidget*, QString> captions[] = {
        {form.OpenPortBtn, QStringLiteral("打开串口")},
        {form.beepBtn, QStringLiteral("Beep")},
        {form.ClosePortBtn, QStringLiteral("关闭串口")},
        {form.WriteCardBtn, QStringLiteral("写卡")},
        {form.ReadCardBtn, QStringLiteral("读卡")},
        {form.EraseCardBtn, QStringLiteral("销卡")},
    };
    for (const auto& [button, caption] : captions) {
      QCOMPARE(static_cast<QPushButton*>(button)->text(), caption);
    }
    QCOMPARE(form.Label2->text(), QStringLiteral("楼号:"));
    QCOMPARE(form.Label7->text(), QStringLiteral("起始时间："));
    QCOMPARE(form.IsCopyCheckBox->text(), QStringLiteral("复制"));
    QCOMPARE(form.WriteCardBtn->geometry(), QRect(424, 248, 75, 25));
    // The object name has to equal the member name: the key test below finds its edit boxes by
    // name.
    QCOMPARE(form.findChild<QLineEdit*>("CardNoTxt"), form.CardNoTxt);
    // A picture is saved only when the environment names a folder for it; otherwise the form is
    // not even shown.
    const QByteArray shots = qgetenv("VESK_SCREENSHOT_DIR");
    if (!shots.isEmpty()) {
      form.show();
      form.grab().save(QDir(QString::fromLocal8Bit(shots)).filePath("test-window.png"));
    }
  }

  void deviceButtonsRunUnderTheJobLock() {
    TDoorlockTestForm form;
    // Filled beforehand, so the number compared below can only have come from the read.
    form.CardNoTxt->setText("stale");
    for (QPushButton* b :
         {form.OpenPortBtn, form.beepBtn, form.ReadCardBtn, form.EraseCardBtn, form.ClosePortBtn}) {
      QTest::mouseClick(b, Qt::LeftButton);
    }
    QCOMPARE(device_->calls,
             QStringList({"OpenPort", "Beep", "ReadCard", "EraseCard", "ClosePort"}));
    QCOMPARE(form.CardNoTxt->text(), QStringLiteral("1104410640659"));
    // A failed read replaces the earlier number with 0 instead of leaving it standing as if it
    // belonged to the card on the encoder.
    device_->succeed = false;
    QTest::mouseClick(form.ReadCardBtn, Qt::LeftButton);
    QCOMPARE(form.CardNoTxt->text(), QStringLiteral("0"));
    QVERIFY(!device_->lockMissing);
  }

  void typedTimesAreUsedAsTypedWithoutRoomTimes() {
    // Both margins are set so that applying one would show: 13:00:07 less 30 minutes would reach
    // the device as 12:30:07.
    options_->DelayMinutes = 30;
    options_->DelayMinutes2 = 45;
    TDoorlockTestForm form;
    form.RoomBuildingCodeTxt->setText("01");
    form.RoomFloorCodeTxt->setText("02");
    form.RoomNoTxt->setText("0305");
    form.CheckInDateTimeTxt->setText("2008-08-08 13:00:07");
    form.CheckOutDateTimeTxt->setText("2008-08-10 12:00:00");
    QTest::mouseClick(form.WriteCardBtn, Qt::LeftButton);
    QCOMPARE(device_->writes.size(), size_t{1});
    const auto& w = device_->writes[0];
    QCOMPARE(w.RegisterId, std::string());
    QCOMPARE(w.GuestName, std::string("Test"));
    QCOMPARE(w.BuildingCode + "|" + w.FloorCode + "|" + w.RoomNo, std::string("01|02|0305"));
    QCOMPARE(DateTimeToText(w.StartDate), std::string("2008-08-08 13:00:07"));
    // Date and time arguments carry the same full date-time; it is not split into a day part and a
    // time part.
    QCOMPARE(w.StartTime, w.StartDate);
    QCOMPARE(DateTimeToText(w.EndDate), std::string("2008-08-10 12:00:00"));
    QCOMPARE(w.EndTime, w.EndDate);
    // Neither the room store nor record keeping is turned on in this test, so the write leaves
    // both tables empty.
    QVERIFY(Query("select * from T_Room").empty());
    QVERIFY(Query("select * from T_IssueCardRecord").empty());
    QVERIFY(form.CardNoTxt->text().isEmpty());  // nothing is shown after a write
    QVERIFY(!device_->lockMissing);
  }

  void newCardStoresTheRoomTimeOnlyAfterASuccessfulWrite() {
    options_->UseNativeDoorlockDb = true;
    options_->DelayMinutes = 30;
    TDoorlockTestForm form;
    // The failing write comes first, while the room is still unknown, so a time stored too early
    // would show as something other than 0.
    device_->succeed = false;
    QTest::mouseClick(form.WriteCardBtn, Qt::LeftButton);
    QCOMPARE(StoredTime("000101"), 0.0);
    device_->succeed = true;
    QTest::mouseClick(form.WriteCardBtn, Qt::LeftButton);
    // The clock's 14:30:15 minus 30 minutes. The typed 13:30:15 is not used, and the device and
    // the store get the same start.
    const std::string expected = "2024-05-01 14:00:15";  // now less DelayMinutes
    QCOMPARE(DateTimeToText(device_->writes.back().StartDate), expected);
    QCOMPARE(DateTimeToText(StoredTime("000101")), expected);
  }

  void copyCardUsesOrCreatesTheRoomTime() {
    options_->UseNativeDoorlockDb = true;
    TDoorlockTestForm form;
    form.IsCopyCheckBox->setChecked(true);
    device_->succeed = false;
    QTest::mouseClick(form.WriteCardBtn, Qt::LeftButton);
    // Stored before the write and kept although the write failed.
    QCOMPARE(DateTimeToText(StoredTime("000101")), std::string("2024-05-01 14:30:15"));
    // The log file is in GBK, so its bytes are converted before the search. The line end in the
    // pattern makes sure that nothing follows the room key.
    QVERIFY(GbkToUtf8(ReadFileBytes(log_->FileName)).find(" 新建房间000101\r\n") !=
            std::string::npos);
    // Moving the clock to the next day separates the two possible sources: a start taken from the
    // clock would now be 2024-05-02 09:00:00, not the stored time.
    clock_.Set(At(2024, 5, 2, 9, 0, 0));
    device_->succeed = true;
    QTest::mouseClick(form.WriteCardBtn, Qt::LeftButton);
    QCOMPARE(DateTimeToText(device_->writes.back().StartDate), std::string("2024-05-01 14:30:15"));
    QVERIFY(device_->writes.back().IsCopy);
    QCOMPARE(DateTimeToText(StoredTime("000101")), std::string("2024-05-01 14:30:15"));
  }

  void everyPressAddsOneRecordWhenRecordsAreKept() {
    options_->SaveDoorlockRecord = true;
    TDoorlockTestForm form;
    form.CheckInDateTimeTxt->setText("2024-05-01 10:00:00");
    QTest::mouseClick(form.WriteCardBtn, Qt::LeftButton);
    device_->succeed = false;
    QTest::mouseClick(form.WriteCardBtn, Qt::LeftButton);
    // Ordering by rowid puts the successful press first and the failed one second; the failed one
    // is recorded with card number 0.
    const auto rows = Query(
        "select RegisterId, CardNo, RoomNo, CardType, IsCopy, GuestName from T_IssueCardRecord "
        "order by rowid");
    QCOMPARE(rows.size(), size_t{2});
    QCOMPARE(rows[0], (std::vector<std::string>{"", "1104410640659", "000101", "1", "0", "Test"}));
    QCOMPARE(rows[1][1], std::string("0"));
    // Changed while the same form is open: the option is read at each press, so the third write
    // reaches the device but the count stays at 2.
    options_->SaveDoorlockRecord = false;
    QTest::mouseClick(form.WriteCardBtn, Qt::LeftButton);
    QCOMPARE(Query("select * from T_IssueCardRecord").size(), size_t{2});
  }

  void aBadTimeStopsBeforeAnyDeviceOrStoreCall() {
    // Turned on so that the empty table below proves the early stop and not merely that records
    // were off.
    options_->SaveDoorlockRecord = true;
    SetApplicationTitle(QStringLiteral("青禾Tavo门锁接口"));
    TDoorlockTestForm form;
    form.show();
    form.CheckInDateTimeTxt->setText("2024-13-01 10:00:00");
    TSeenMessage seen;
    // Has to be armed before the click, because the modal box holds mouseClick until something
    // answers it.
    AnswerNextMessageBox(&seen);
    QTest::mouseClick(form.WriteCardBtn, Qt::LeftButton);
    QVERIFY(seen.Shown);
    QCOMPARE(seen.Title, QStringLiteral("青禾Tavo门锁接口"));
    QCOMPARE(seen.Icon, QMessageBox::Critical);
    QCOMPARE(seen.Text, QStringLiteral("'2024-13-01 10:00:00' is not a valid date and time"));
    QVERIFY(device_->calls.isEmpty());
    QVERIFY(Query("select * from T_IssueCardRecord").empty());
    QVERIFY(form.isVisible());  // the window stays open
  }

  // Left to detect the format itself, a Qt message box would render the tags and show a bold 2024;
  // plain text shows what was typed.
  void typedMarkupIsShownAsPlainText() {
    TDoorlockTestForm form;
    form.show();
    form.CheckInDateTimeTxt->setText("<b>2024</b>");
    TSeenMessage seen;
    AnswerNextMessageBox(&seen);
    QTest::mouseClick(form.WriteCardBtn, Qt::LeftButton);
    QVERIFY(seen.Shown);
    QCOMPARE(seen.Text, QStringLiteral("'<b>2024</b>' is not a valid date and time"));
    QCOMPARE(seen.Format, Qt::PlainText);
  }

  // Six boxes times three keys make 18 rows. Return and the keypad's Enter are separate Qt keys,
  // so each has its own row.
  void enterPressesNoButtonAndEscapeDoesNotClose_data() {
    QTest::addColumn<QString>("edit");
    QTest::addColumn<int>("key");
    for (const char* edit : {"RoomBuildingCodeTxt", "RoomFloorCodeTxt", "RoomNoTxt",
                             "CheckInDateTimeTxt", "CheckOutDateTimeTxt", "CardNoTxt"}) {
      for (const auto& [keyName, key] :
           {std::pair{"Return", Qt::Key_Return}, std::pair{"Enter", Qt::Key_Enter},
            std::pair{"Escape", Qt::Key_Escape}}) {
        QTest::newRow(QByteArray(edit).append(' ').append(keyName).constData())
            << QString::fromLatin1(edit) << static_cast<int>(key);
      }
    }
  }

  // A line edit passes these keys on to its dialog, where a plain QDialog would press the default
  // button or close on Esc.
  void enterPressesNoButtonAndEscapeDoesNotClose() {
    QFETCH(QString, edit);
    QFETCH(int, key);
    TDoorlockTestForm form;
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    auto* box = form.findChild<QLineEdit*>(edit);
    QVERIFY(box != nullptr);
    box->setFocus();
    QTest::keyClick(box, static_cast<Qt::Key>(key));
    QCOMPARE(device_->calls, QStringList());
    QVERIFY(form.isVisible());
    // 0 rules out accept(), which sets 1. A reject() also leaves 0, and the visibility check above
    // is what catches that.
    QCOMPARE(form.result(), 0);
    for (auto* button : form.findChildren<QPushButton*>()) {
      // Qt makes buttons inside a dialog autoDefault unless told otherwise, and such a button
      // becomes the default once it has the focus.
      QVERIFY2(!button->isDefault() && !button->autoDefault(), qPrintable(button->objectName()));
    }
  }

  void roomTextsPassThroughGbkAsInAPmsRequest() {
    options_->UseNativeDoorlockDb = true;
    options_->SaveDoorlockRecord = true;
    TDoorlockTestForm form;
    form.RoomBuildingCodeTxt->setText(QStringLiteral("楼é"));
    form.RoomFloorCodeTxt->setText(QStringLiteral("0\U0001F600"));
    form.RoomNoTxt->setText(QStringLiteral("\u00FE1"));
    QTest::mouseClick(form.WriteCardBtn, Qt::LeftButton);
    QCOMPARE(device_->writes.size(), size_t{1});
    const auto& w = device_->writes[0];
    // GBK has 楼 and é, so they survive. It lacks the emoji and þ, and each becomes one question
    // mark, although the emoji takes two units in a QString.
    QCOMPARE(w.BuildingCode + "|" + w.FloorCode + "|" + w.RoomNo, std::string("楼é|0?|?1"));
    QCOMPARE(Query("select RoomNo from T_IssueCardRecord")[0][0], std::string("楼é0??1"));
    QCOMPARE(Query("select RoomNo from T_Room"),
             (std::vector<std::vector<std::string>>{{"楼é0??1"}}));
    // Device, record and room table all use the converted texts, so a look-up by the converted key
    // finds the very start that was written.
    QCOMPARE(StoredTime("楼é0??1"), w.StartDate);
  }

  // Empty boxes are not refused: the card is still written, and its record is kept under an empty
  // room key.
  void emptyRoomBoxesGiveAnEmptyRoomKey() {
    options_->SaveDoorlockRecord = true;
    TDoorlockTestForm form;
    form.RoomBuildingCodeTxt->clear();
    form.RoomFloorCodeTxt->clear();
    form.RoomNoTxt->clear();
    QTest::mouseClick(form.WriteCardBtn, Qt::LeftButton);
    QCOMPARE(device_->writes.back().RoomNo, std::string());
    QCOMPARE(Query("select RoomNo from T_IssueCardRecord")[0][0], std::string());
  }
};

// The test class is declared in a .cpp file, so its moc output is included below, once the class
// is complete.
QTEST_MAIN(DoorlockTestFormTest)
#include "DoorlockTestFormUnitTest.moc"
