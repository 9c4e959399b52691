// Window tests of the issued-card history window on the offscreen platform,
// over a real record store in a temporary folder: what it shows when it
// opens, the filter, paging, the CSV and Excel exports through the file
// dialog, and a store that cannot be read.
#include <QApplication>
#include <QDateEdit>
#include <QDir>
#include <QFileDialog>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>
#include <memory>
#include <string>

#include "common/ClockUnit.h"
#include "common/DateTimeUnit.h"
#include "common/testing/DateTimeTestUnit.h"
#include "common/testing/TempDirUnit.h"
#include "gui/testing/ModalAnswerUnit.h"
#include "history/IssueRecordFormUnit.h"
#include "records/DoorlockRecordManagerUnit.h"
#include "records/testing/XlsxSheetUnit.h"
#include "settings/LogFileUnit.h"

namespace {

using vesk_testing::At;

// Reads one grid row from left to right. A cell without an item gives an empty string, so a gap
// shows up as a mismatch in the comparison instead of a crash.
QStringList RowTexts(const QTableWidget* grid, int row) {
  QStringList texts;
  for (int c = 0; c < grid->columnCount(); ++c) {
    const QTableWidgetItem* item = grid->item(row, c);
    texts << (item != nullptr ? item->text() : QString());
  }
  return texts;
}

// Types `file` as the name to save under and presses Save, as a person does.
// Typed rather than selectFile(): once the name field has the focus,
// selectFile() leaves its text as it was, so the name saved under would
// depend on whether the focus came first.
void SaveAs(QFileDialog* dialog, const QString& file) {
  auto* name = dialog->findChild<QLineEdit*>("fileNameEdit");
  QVERIFY(name != nullptr);
  name->setText(file);
  // QFileDialog declares accept() protected, while QDialog's is public. The call is virtual, so
  // the cast still reaches the file dialog's own handling of the typed name.
  static_cast<QDialog*>(dialog)->accept();  // QFileDialog::accept, as the Save button
}

// Reads one column from top to bottom. Each cell must have an item, which ShowPage sees to. Column
// 4 is the guest's name, which the tests use to tell which records are shown and in what order.
QStringList Column(const QTableWidget* grid, int column) {
  QStringList texts;
  for (int r = 0; r < grid->rowCount(); ++r) texts << grid->item(r, column)->text();
  return texts;
}

}  // namespace

// Each test gets an empty store in a temporary folder of its own and a process clock fixed at
// 2024-03-05 10:20:30. The window takes its opening range and the offered file names from that
// clock, so both can be compared with constants.
class IssueRecordFormTest : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<TTempDir> dir_;
  std::unique_ptr<TFixedClock> clock_;
  std::unique_ptr<TDoorlockRecordManager> store_;

  // Adds a card written at `at`. The two start times are two minutes earlier and the end is two
  // days later: a card of 09:30 on 5 March starts at 09:28 and ends at 09:30 on 7 March. The
  // register number is "REG-" plus the room, so rows can be predicted from the room alone.
  void Add(const std::string& room, const std::string& guest, TDateTime at, bool isCopy = false,
           const std::string& cardNo = "3320614027540") {
    store_->AddIssueCardRecord("REG-" + room, cardNo, room, 1, IncMinute(at, -2), IncMinute(at, -2),
                               IncMinute(at, 2 * 24 * 60), isCopy, guest, at);
  }

 private slots:
  void init() {
    dir_ = std::make_unique<TTempDir>();
    clock_ = std::make_unique<TFixedClock>(At(2024, 3, 5, 10, 20, 30));
    // The process clock is a plain pointer to `clock_`, set before anything in the test reads the
    // time.
    SetProcessClock(clock_.get());
    store_ = std::make_unique<TDoorlockRecordManager>(*dir_ / "Client.db", nullptr);
  }

  // Takes down in reverse order: the store goes while the folder with its file still exists, and
  // the process clock is put back before the fixed one it points to is destroyed.
  void cleanup() {
    store_.reset();
    SetProcessClock(nullptr);
    clock_.reset();
    dir_.reset();
  }

  void opensOnTheLastSevenDaysNewestFirst() {
    Add("01020305", "张三", At(2024, 3, 5, 9, 0, 0));
    Add("01020306", "李四", At(2024, 3, 5, 9, 30, 0), true, "3320614027541");
    // Midnight of the first day shown. Together with the next record, one second earlier, it pins
    // the lower edge of the range: the first day counts from 00:00:00.
    Add("01020305", "王五", At(2024, 2, 28, 0, 0, 0));
    Add("01020307", "赵六", At(2024, 2, 27, 23, 59, 59));  // eight days back: not shown
    // The constructor runs the first query, so the records have to be in the store by now.
    TIssueRecordForm form(store_.get());
    QCOMPARE(form.windowTitle(), QStringLiteral("发卡记录"));
    QCOMPARE(form.FromDatePicker->date(), QDate(2024, 2, 28));
    QCOMPARE(form.ToDatePicker->date(), QDate(2024, 3, 5));
    QCOMPARE(form.FromDatePicker->displayFormat(), QStringLiteral("yyyy-MM-dd"));
    // Tests find controls by object name, so these names are part of what the window promises.
    for (const char* name :
         {"RoomPrefixTxt", "FromDatePicker", "ToDatePicker", "QueryBtn", "RecordGrid", "CountLbl",
          "PriorPageBtn", "NextPageBtn", "ExportBtn", "ExportExcelBtn", "CloseBtn"}) {
      QVERIFY2(form.findChild<QWidget*>(name) != nullptr, name);
    }
    QStringList headers;
    for (int c = 0; c < form.RecordGrid->columnCount(); ++c) {
      headers << form.RecordGrid->horizontalHeaderItem(c)->text();
    }
    QCOMPARE(headers, QStringList({"操作时间", "房间", "卡号", "新卡/复制", "客人姓名", "登记号",
                                   "入住时间", "离店时间", "卡起始时间"}));
    QCOMPARE(form.RecordGrid->rowCount(), 3);
    // The newest record was added second, so its place in row 0 comes from sorting by time, not
    // from the order of adding. It is also the only copy, which checks the fourth column.
    QCOMPARE(RowTexts(form.RecordGrid, 0),
             QStringList({"2024-03-05 09:30:00", "01020306", "3320614027541", "复制", "李四",
                          "REG-01020306", "2024-03-05 09:28:00", "2024-03-07 09:30:00",
                          "2024-03-05 09:28:00"}));
    QCOMPARE(Column(form.RecordGrid, 4), QStringList({"李四", "张三", "王五"}));
    QCOMPARE(form.CountLbl->text(), QStringLiteral("共 3 条记录，第 1/1 页"));
    QVERIFY(!form.PriorPageBtn->isEnabled());
    QVERIFY(!form.NextPageBtn->isEnabled());
    QVERIFY(form.ExportBtn->isEnabled());
    QVERIFY(form.ExportExcelBtn->isEnabled());
    QCOMPARE(form.ExportBtn->text(), QStringLiteral("导出CSV..."));
    QCOMPARE(form.ExportExcelBtn->text(), QStringLiteral("导出Excel..."));
    QVERIFY(form.QueryBtn->isDefault());
  }

  void filtersByRoomPrefixAndDays() {
    Add("01020305", "张三", At(2024, 3, 5, 9, 0, 0));
    Add("01020306", "李四", At(2024, 3, 4, 9, 0, 0));
    Add("01030101", "王五", At(2024, 3, 3, 9, 0, 0));
    Add("01020305", "赵六", At(2024, 1, 15, 9, 0, 0));
    TIssueRecordForm form(store_.get());
    // Enter in a dialog clicks the default button only if that button is visible, so the window
    // has to be shown for the key press below.
    form.show();
    QTest::keyClicks(form.RoomPrefixTxt, QStringLiteral("010203"));
    QTest::keyClick(form.RoomPrefixTxt, Qt::Key_Return);  // Enter runs the query
    // Two of the four records drop out: one has a room key starting 010301, the other is from
    // January, before the default range.
    QCOMPARE(Column(form.RecordGrid, 4), QStringList({"张三", "李四"}));
    QCOMPARE(form.CountLbl->text(), QStringLiteral("共 2 条记录，第 1/1 页"));

    form.RoomPrefixTxt->setText(QStringLiteral("01020305"));
    form.FromDatePicker->setDate(QDate(2024, 1, 1));
    QTest::mouseClick(form.QueryBtn, Qt::LeftButton);
    // A whole room key is just a longer prefix. Moving the first day back to 1 January brings in
    // the January record, still listed after the newer one.
    QCOMPARE(Column(form.RecordGrid, 4), QStringList({"张三", "赵六"}));
    // The record was written at 09:00 on this very day, so finding it shows that the last day is
    // included beyond its midnight.
    form.ToDatePicker->setDate(QDate(2024, 1, 15));
    QTest::mouseClick(form.QueryBtn, Qt::LeftButton);
    QCOMPARE(Column(form.RecordGrid, 4), QStringList({"赵六"}));

    // No key starts with 9. An empty result is not a failure: the count says 0, without a page
    // number, and both exports are switched off.
    form.RoomPrefixTxt->setText(QStringLiteral("9"));
    QTest::mouseClick(form.QueryBtn, Qt::LeftButton);
    QCOMPARE(form.RecordGrid->rowCount(), 0);
    QCOMPARE(form.CountLbl->text(), QStringLiteral("共 0 条记录"));
    QVERIFY(!form.ExportBtn->isEnabled());
    QVERIFY(!form.ExportExcelBtn->isEnabled());
  }

  void pagesAHundredAtATime() {
    // Record k is k minutes older than 09:00, so Gk stands at position k, counted from 0. The
    // oldest, G249, is from 04:51 on the same day, inside the default range.
    for (int k = 0; k < 250; ++k) {
      Add("0101", "G" + std::to_string(k), IncMinute(At(2024, 3, 5, 9, 0, 0), -k));
    }
    TIssueRecordForm form(store_.get());
    QCOMPARE(form.RecordGrid->rowCount(), 100);
    QCOMPARE(form.RecordGrid->item(0, 4)->text(), QStringLiteral("G0"));
    QCOMPARE(form.CountLbl->text(), QStringLiteral("共 250 条记录，第 1/3 页"));
    QVERIFY(form.NextPageBtn->isEnabled());
    QTest::mouseClick(form.NextPageBtn, Qt::LeftButton);
    QTest::mouseClick(form.NextPageBtn, Qt::LeftButton);
    // 250 records make pages of 100, 100 and 50, so the third page starts at G200 and going back
    // one ends at G199.
    QCOMPARE(form.RecordGrid->rowCount(), 50);
    QCOMPARE(form.RecordGrid->item(0, 4)->text(), QStringLiteral("G200"));
    QCOMPARE(form.CountLbl->text(), QStringLiteral("共 250 条记录，第 3/3 页"));
    QVERIFY(!form.NextPageBtn->isEnabled());
    QVERIFY(form.PriorPageBtn->isEnabled());
    QTest::mouseClick(form.PriorPageBtn, Qt::LeftButton);
    QCOMPARE(form.RecordGrid->rowCount(), 100);
    QCOMPARE(form.RecordGrid->item(99, 4)->text(), QStringLiteral("G199"));
    QCOMPARE(form.CountLbl->text(), QStringLiteral("共 250 条记录，第 2/3 页"));
  }

  void exportWritesEveryMatchingRecordToTheChosenFile() {
    // More than one page of records, so an export limited to the visible page would fail the count
    // of 151 below.
    for (int k = 0; k < 150; ++k) {
      Add("0101", "G" + std::to_string(k), IncMinute(At(2024, 3, 5, 9, 0, 0), -k));
    }
    // A comma and double quotes in the name force CSV quoting: the field is enclosed in quotes and
    // each inner quote doubled. As the newest record it is the first line after the header, where
    // the check on the start of the file sees it.
    Add("0102", "O'Neil, \"Bob\"", At(2024, 3, 5, 10, 0, 0));
    TIssueRecordForm form(store_.get());
    const QString file =
        QDir(QString::fromStdString(dir_->Path().string())).filePath(QStringLiteral("导出.csv"));
    QString offered;
    // Both answerers are armed before the click, because the click returns only after the file
    // dialog and the result box have closed. Each waits for its own widget type, so the message
    // box answerer ignores the file dialog.
    ActOnNextModal<QFileDialog>([&](QFileDialog* dialog) {
      offered = dialog->selectedFiles().value(0);
      SaveAs(dialog, file);
    });
    TSeenMessage seen;
    AnswerNextMessageBox(&seen);
    QTest::mouseClick(form.ExportBtn, Qt::LeftButton);
    QVERIFY(offered.endsWith(QStringLiteral("发卡记录_20240305.csv")));
    QCOMPARE(seen.Title, QStringLiteral("提示"));
    QCOMPARE(seen.Text, QStringLiteral("已导出 151 条记录到 ") + file);
    QCOMPARE(seen.Icon, QMessageBox::Information);
    const std::string bytes = ReadFileBytes(file.toStdString());
    // The file starts with the UTF-8 byte order mark, then the header, with lines ending in CR LF.
    QVERIFY(
        bytes.starts_with("\xEF\xBB\xBF操作时间,房间,卡号,新卡/复制,客人姓名,登记号,入住时间,"
                          "离店时间,卡起始时间\r\n"
                          "2024-03-05 10:00:00,0102,3320614027540,新卡,\"O'Neil, \"\"Bob\"\"\","
                          "REG-0102,"));
    // 151 records and the header line.
    QCOMPARE(std::count(bytes.begin(), bytes.end(), '\n'), 152);

    // Cancelled: nothing is written, nothing is said.
    std::filesystem::remove(file.toStdString());
    // No box answerer is armed here: a message after cancelling would keep the click from
    // returning.
    ActOnNextModal<QFileDialog>([](QFileDialog* dialog) { dialog->reject(); });
    QTest::mouseClick(form.ExportBtn, Qt::LeftButton);
    QVERIFY(!QFile::exists(file));

    // A store that fails while exporting: the failure is said, no file is left.
    store_->Close();
    ActOnNextModal<QFileDialog>([&](QFileDialog* dialog) { SaveAs(dialog, file); });
    TSeenMessage failed;
    AnswerNextMessageBox(&failed);
    QTest::mouseClick(form.ExportBtn, Qt::LeftButton);
    QCOMPARE(failed.Text, QStringLiteral("导出失败：the record store is closed"));
    QCOMPARE(failed.Icon, QMessageBox::Critical);
    QVERIFY(!QFile::exists(file));
  }

  void excelExportKeepsTextsTextAndTimesDateTimes() {
    // Values a spreadsheet might reinterpret: a name that looks like a formula, and a card number
    // and a room with leading zeros.
    Add("01020305", "=1+2, \"Bob\"", At(2024, 3, 5, 9, 0, 0), false, "0042");
    // A desk whose clock ran ahead wrote this one: the days after today are
    // there to choose.
    Add("0102", "张三", At(2024, 3, 9, 8, 0, 0));
    TIssueRecordForm form(store_.get());
    // The default range ends on 5 March; the later record is found only once the last day is moved
    // past it.
    form.ToDatePicker->setDate(QDate(2024, 3, 10));
    QTest::mouseClick(form.QueryBtn, Qt::LeftButton);
    QCOMPARE(form.Browser().Count(), 2);
    const QString file =
        QDir(QString::fromStdString(dir_->Path().string())).filePath(QStringLiteral("导出.xlsx"));
    QString offered;
    ActOnNextModal<QFileDialog>([&](QFileDialog* dialog) {
      offered = dialog->selectedFiles().value(0);
      SaveAs(dialog, file);
    });
    TSeenMessage seen;
    AnswerNextMessageBox(&seen);
    QTest::mouseClick(form.ExportExcelBtn, Qt::LeftButton);
    QVERIFY(offered.endsWith(QStringLiteral("发卡记录_20240305.xlsx")));
    QCOMPARE(seen.Text, QStringLiteral("已导出 2 条记录到 ") + file);
    QCOMPARE(seen.Icon, QMessageBox::Information);

    vesk_testing::TXlsxSheet sheet;
    std::string error;
    QVERIFY2(vesk_testing::ReadXlsxSheet(file.toStdString(), &sheet, &error), error.c_str());
    // Nine columns, A to I, and three rows: the header and two records.
    QCOMPARE(sheet.AutoFilter, std::string("A1:I3"));
    QCOMPARE(sheet.Cells["B2"].Value, std::string("0102"));  // newest first
    QCOMPARE(sheet.Cells["B3"].Value, std::string("01020305"));
    QCOMPARE(sheet.Cells["C3"].Value, std::string("0042"));
    QCOMPARE(sheet.Cells["E3"].Value, std::string("=1+2, \"Bob\""));
    // The name has to arrive as text, not as a formula to be calculated.
    QVERIFY(!sheet.Cells["E3"].HasFormula);
    // A cell without a type holds a number in xlsx. The date format makes it read as a time, and
    // its value must equal the record's TDateTime exactly.
    QCOMPARE(sheet.Cells["A3"].Type, std::string());
    QCOMPARE(sheet.Cells["A3"].NumberFormat, std::string("yyyy-mm-dd hh:mm:ss"));
    QCOMPARE(std::stod(sheet.Cells["A3"].Value), At(2024, 3, 5, 9, 0, 0));

    // A store that fails while exporting: the failure is said, no file is left.
    std::filesystem::remove(file.toStdString());
    store_->Close();
    ActOnNextModal<QFileDialog>([&](QFileDialog* dialog) { SaveAs(dialog, file); });
    TSeenMessage failed;
    AnswerNextMessageBox(&failed);
    QTest::mouseClick(form.ExportExcelBtn, Qt::LeftButton);
    QCOMPARE(failed.Text, QStringLiteral("导出失败：the record store is closed"));
    QCOMPARE(failed.Icon, QMessageBox::Critical);
    QVERIFY(!QFile::exists(file));
  }

  void aStoreThatCannotBeReadIsSaidInPlaceOfTheCount() {
    Add("0101", "张三", At(2024, 3, 5, 9, 0, 0));
    TIssueRecordForm form(store_.get());
    QCOMPARE(form.RecordGrid->rowCount(), 1);
    // Closed after a successful first query, so the row on display has to disappear: a failed
    // query must not leave old records under the new filter.
    store_->Close();
    QTest::mouseClick(form.QueryBtn, Qt::LeftButton);
    QCOMPARE(form.RecordGrid->rowCount(), 0);
    QCOMPARE(form.CountLbl->text(), QStringLiteral("读取失败：the record store is closed"));
    QVERIFY(!form.ExportBtn->isEnabled());
    QVERIFY(!form.ExportExcelBtn->isEnabled());

    // A null store is no error for the constructor; the window opens and its first query reports
    // it.
    TIssueRecordForm none(nullptr);
    QCOMPARE(none.CountLbl->text(), QStringLiteral("读取失败：记录库不可用"));
  }

  // With VESK_SCREENSHOT_DIR set, saves the window with sample records.
  void screenshot() {
    const QString shots = qEnvironmentVariable("VESK_SCREENSHOT_DIR");
    // Skipped rather than passed, so the report shows that no picture was taken.
    if (shots.isEmpty()) QSKIP("VESK_SCREENSHOT_DIR is not set");
    // A desk's morning: new cards at check-in, copies keeping their stay's start.
    const struct {
      const char* Register;
      const char* Room;
      const char* Guest;
      int Hour, Minute, StartHour, StartMinute;
      bool Copy;
    } samples[] = {
        {"R2403050031", "01020305", "张三", 10, 14, 10, 11, true},
        {"R2403050031", "01020305", "张三", 10, 12, 10, 11, false},
        {"R2403050027", "01030812", "李四", 9, 47, 9, 46, false},
        {"R2403050025", "02011206", "王芳", 9, 3, 9, 2, false},
        {"R2403050019", "01020417", "Smith, John", 8, 55, 8, 54, false},
        {"R2403040102", "02010301", "赵敏", 8, 20, 14, 5, true},
        {"R2403050012", "02020909", "陈晨", 7, 31, 7, 30, false},
    };
    int64_t card = 3320614027540;
    for (const auto& s : samples) {
      const TDateTime at = At(2024, 3, 5, s.Hour, s.Minute, 7);
      // A start hour later than the card's own hour can only be the day before: the copy made at
      // 08:20 with a start of 14:05 belongs to a stay that began on 4 March.
      const int startDay = s.StartHour > s.Hour ? 4 : 5;
      const TDateTime start = At(2024, 3, startDay, s.StartHour, s.StartMinute, 7);
      // Card numbers count up from `card`, so each sample has a different one. All samples were
      // written on 5 March, which puts them inside the range the window opens with.
      store_->AddIssueCardRecord(s.Register, std::to_string(card++), s.Room, 1, start,
                                 At(2024, 3, startDay, s.StartHour, s.StartMinute + 1, 0),
                                 At(2024, 3, startDay + 2, 12, 0, 0), s.Copy, s.Guest, at);
    }
    TIssueRecordForm form(store_.get());
    // A fixed size keeps the picture's layout the same from run to run.
    form.resize(1000, 420);
    form.show();
    QVERIFY(form.grab().save(QDir(shots).filePath("issue-records.png")));
  }
};

QTEST_MAIN(IssueRecordFormTest)
#include "IssueRecordFormUnitTest.moc"
