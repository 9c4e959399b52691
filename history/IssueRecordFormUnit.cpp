/*
 * Builds the issued-card history window and turns its buttons into calls on a record browser,
 * which holds the filter, the current page and the count. Each click handler runs inside
 * GuardHandler, and the query and paging handlers end in ShowPage, which redraws the grid, the
 * count and the button states from the browser. Both exports share one path: ask for a file, let
 * the browser write it, then report the result in a box. The constructor creates and connects the
 * controls before it runs the first query, because that query already fills them.
 */
#include "history/IssueRecordFormUnit.h"

#include <QApplication>
#include <QDate>
#include <QDateEdit>
#include <QDir>
#include <QFileDialog>
#include <QFont>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include "common/ClockUnit.h"
#include "common/DateTimeUnit.h"
#include "gui/ControlUnit.h"
#include "gui/EventGuardUnit.h"
#include "gui/MessageBoxUnit.h"
#include "records/DoorlockRecordManagerUnit.h"
#include "records/IssueRecordExportUnit.h"

namespace {

const QString kCaption = QStringLiteral("发卡记录");
const QString kMessageTitle = QStringLiteral("提示");
const QString kDateFormat = QStringLiteral("yyyy-MM-dd");

QDateEdit* MakeDatePicker(QWidget* parent, const char* name) {
  auto* picker = MakeControl<QDateEdit>(parent, name);
  picker->setDisplayFormat(kDateFormat);
  picker->setCalendarPopup(true);
  return picker;
}

// Decodes UTF-8, the encoding QString::fromStdString expects.
QString ToQ(const std::string& s) { return QString::fromStdString(s); }

TIssueRecordDay DayOf(const QDate& date) { return {date.year(), date.month(), date.day()}; }

// The wait cursor while the window reads, put back however the read ends.
class TBusyCursor {
 public:
  // Qt keeps override cursors on a stack, so each push needs exactly one pop. Copying is deleted
  // because a copy would pop a cursor it had not pushed.
  TBusyCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
  ~TBusyCursor() { QApplication::restoreOverrideCursor(); }
  TBusyCursor(const TBusyCursor&) = delete;
  TBusyCursor& operator=(const TBusyCursor&) = delete;
};

}  // namespace

// A null `store` is accepted: it is passed on to the browser, and QueryBtnClick checks for it
// before querying.
TIssueRecordForm::TIssueRecordForm(TDoorlockRecordManager* store, QWidget* owner)
    : QDialog(owner), store_(store), browser_(store) {
  setObjectName("IssueRecordForm");
  setWindowTitle(kCaption);
  setFont(QFont(QStringLiteral("宋体"), 9));
  resize(960, 560);

  RoomPrefixLbl = MakeControl<QLabel>(this, "RoomPrefixLbl", QStringLiteral("房间号前缀："));
  RoomPrefixTxt = MakeControl<QLineEdit>(this, "RoomPrefixTxt");
  RoomPrefixLbl->setBuddy(RoomPrefixTxt);
  FromDateLbl = MakeControl<QLabel>(this, "FromDateLbl", QStringLiteral("操作日期："));
  FromDatePicker = MakeDatePicker(this, "FromDatePicker");
  ToDateLbl = MakeControl<QLabel>(this, "ToDateLbl", QStringLiteral("至"));
  ToDatePicker = MakeDatePicker(this, "ToDatePicker");
  QueryBtn = MakeControl<QPushButton>(this, "QueryBtn", QStringLiteral("查询"));
  RecordGrid = MakeControl<QTableWidget>(this, "RecordGrid");
  CountLbl = MakeControl<QLabel>(this, "CountLbl");
  // The label also shows failure messages, whose text must not be read as markup.
  CountLbl->setTextFormat(Qt::PlainText);
  PriorPageBtn = MakeControl<QPushButton>(this, "PriorPageBtn", QStringLiteral("上一页"));
  NextPageBtn = MakeControl<QPushButton>(this, "NextPageBtn", QStringLiteral("下一页"));
  ExportBtn = MakeControl<QPushButton>(this, "ExportBtn", QStringLiteral("导出CSV..."));
  ExportExcelBtn = MakeControl<QPushButton>(this, "ExportExcelBtn", QStringLiteral("导出Excel..."));
  CloseBtn = MakeControl<QPushButton>(this, "CloseBtn", QStringLiteral("关闭"));

  // Enter in the filter runs the query; no other button takes Enter.
  for (QPushButton* button : {PriorPageBtn, NextPageBtn, ExportBtn, ExportExcelBtn, CloseBtn}) {
    // Push buttons in a dialog are auto-default unless told otherwise, and an auto-default button
    // with the focus would take Enter away from QueryBtn.
    button->setAutoDefault(false);
  }
  QueryBtn->setDefault(true);

  // The captions come from the same records code as the cells, so caption c heads cell c in
  // ShowPage. The length is passed along because a string_view need not end in a null character.
  const QStringList captions = [] {
    QStringList list;
    for (const std::string_view caption : IssueRecordColumns()) {
      list << QString::fromUtf8(caption.data(), static_cast<qsizetype>(caption.size()));
    }
    return list;
  }();
  RecordGrid->setColumnCount(static_cast<int>(captions.size()));
  RecordGrid->setHorizontalHeaderLabels(captions);
  RecordGrid->setEditTriggers(QAbstractItemView::NoEditTriggers);
  RecordGrid->setSelectionBehavior(QAbstractItemView::SelectRows);
  RecordGrid->setAlternatingRowColors(true);
  RecordGrid->verticalHeader()->setVisible(false);
  RecordGrid->horizontalHeader()->setStretchLastSection(true);

  auto* filterRow = new QHBoxLayout;
  filterRow->addWidget(RoomPrefixLbl);
  filterRow->addWidget(RoomPrefixTxt);
  filterRow->addSpacing(16);
  filterRow->addWidget(FromDateLbl);
  filterRow->addWidget(FromDatePicker);
  filterRow->addWidget(ToDateLbl);
  filterRow->addWidget(ToDatePicker);
  filterRow->addSpacing(16);
  filterRow->addWidget(QueryBtn);
  filterRow->addStretch();
  auto* pageRow = new QHBoxLayout;
  pageRow->addWidget(CountLbl);
  pageRow->addStretch();
  pageRow->addWidget(PriorPageBtn);
  pageRow->addWidget(NextPageBtn);
  pageRow->addSpacing(16);
  pageRow->addWidget(ExportBtn);
  pageRow->addWidget(ExportExcelBtn);
  pageRow->addWidget(CloseBtn);
  // Constructed on the window, this becomes its top-level layout; the two rows added to it then
  // belong to it.
  auto* layout = new QVBoxLayout(this);  // owned by the window
  layout->addLayout(filterRow);
  layout->addWidget(RecordGrid);
  layout->addLayout(pageRow);

  connect(QueryBtn, &QPushButton::clicked, this, &TIssueRecordForm::QueryBtnClick);
  connect(PriorPageBtn, &QPushButton::clicked, this, &TIssueRecordForm::PriorPageBtnClick);
  connect(NextPageBtn, &QPushButton::clicked, this, &TIssueRecordForm::NextPageBtnClick);
  connect(ExportBtn, &QPushButton::clicked, this, &TIssueRecordForm::ExportBtnClick);
  connect(ExportExcelBtn, &QPushButton::clicked, this, &TIssueRecordForm::ExportExcelBtnClick);
  connect(CloseBtn, &QPushButton::clicked, this, &QDialog::reject);
  // Must stay last: the first query writes to the grid, the count label and the buttons created
  // above.
  FormCreate();
}

// Sets the default range and fills the first page. With the clock at 2024-03-05 the range is
// 2024-02-28 to 2024-03-05, both ends included, which makes seven days in a leap year. Setting the
// dates does not query by itself, as no slot is connected to the pickers, hence the explicit call
// at the end.
void TIssueRecordForm::FormCreate() {
  TIssueRecordDay from;
  TIssueRecordDay to;
  TIssueRecordBrowser::LastSevenDays(ProcessClock().Now(), &from, &to);
  FromDatePicker->setDate(QDate(from.Year, from.Month, from.Day));
  ToDatePicker->setDate(QDate(to.Year, to.Month, to.Day));
  QueryBtnClick();  // guarded there
}

void TIssueRecordForm::QueryBtnClick() {
  GuardHandler(this, [this] {
    TIssueRecordFilter filter;
    if (!TIssueRecordBrowser::MakeFilter(RoomPrefixTxt->text().toStdString(),
                                         DayOf(FromDatePicker->date()), DayOf(ToDatePicker->date()),
                                         &filter)) {
      return;  // the pickers hold only real days
    }
    // The browser has no rows in this case, so ShowPage leaves the grid empty and puts this
    // message where the count would be. The code -1 is not displayed.
    if (store_ == nullptr) {
      ShowPage(TStatus::Error(-1, "记录库不可用"));
      return;
    }
    // Should the read throw, unwinding restores the cursor before GuardHandler opens its error
    // box.
    const TBusyCursor busy;
    ShowPage(browser_.Query(filter));
  });
}

// Paging takes no filter from the controls: it moves within the browser's last query, so a prefix
// or date edited since then has no effect until QueryBtn is clicked.
void TIssueRecordForm::PriorPageBtnClick() {
  GuardHandler(this, [this] {
    const TBusyCursor busy;
    ShowPage(browser_.PreviousPage());
  });
}

void TIssueRecordForm::NextPageBtnClick() {
  GuardHandler(this, [this] {
    const TBusyCursor busy;
    ShowPage(browser_.NextPage());
  });
}

// Like paging, the export reads nothing from the filter controls; the browser decides which
// records are written. The file type lies only in the name filter, the suffix and the browser
// method passed along.
void TIssueRecordForm::ExportBtnClick() {
  GuardHandler(this, [this] {
    ExportRecords(QStringLiteral("CSV 文件 (*.csv)"), QStringLiteral("csv"),
                  [this](const std::filesystem::path& file, int64_t* rows) {
                    return browser_.ExportCsvFile(file, rows);
                  });
  });
}

void TIssueRecordForm::ExportExcelBtnClick() {
  GuardHandler(this, [this] {
    ExportRecords(QStringLiteral("Excel 工作簿 (*.xlsx)"), QStringLiteral("xlsx"),
                  [this](const std::filesystem::path& file, int64_t* rows) {
                    return browser_.ExportXlsxFile(file, rows);
                  });
  });
}

void TIssueRecordForm::ExportRecords(const QString& nameFilter, const QString& suffix,
                                     const TExportToFile& exportToFile) {
  QFileDialog dialog(this, QStringLiteral("导出发卡记录"));
  dialog.setObjectName("ExportDialog");
  // Qt's own dialog is a widget that window tests can find and fill in. Qt asks for this option to
  // be set before the other properties.
  dialog.setOption(QFileDialog::DontUseNativeDialog);
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  dialog.setFileMode(QFileDialog::AnyFile);
  dialog.setNameFilter(nameFilter);
  // Added to a name typed without a suffix: "march" is saved as "march.csv" in a CSV export.
  dialog.setDefaultSuffix(suffix);
  dialog.setDirectory(QDir::homePath());
  // Offers for example 发卡记录_20240305.csv. The date comes from the process clock, so a test with a
  // fixed clock gets a fixed name.
  dialog.selectFile(QStringLiteral("发卡记录_%1.%2")
                        .arg(ToQ(FormatDateTime("yyyymmdd", ProcessClock().Now())), suffix));
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return;
  const QString file = dialog.selectedFiles().constFirst();

  int64_t rows = 0;
  TStatus status = TStatus::Ok();
  {
    const TBusyCursor busy;
    status = exportToFile(file.toStdString(), &rows);
  }
  if (!status.IsOk()) {
    ShowMessage(this, kMessageTitle, QStringLiteral("导出失败：") + ToQ(status.Message()),
                TMessageIcon::kCritical);
    return;
  }
  // The path is filled in last, so a "%1" inside a file name is not mistaken for a placeholder.
  ShowMessage(this, kMessageTitle,
              QStringLiteral("已导出 %1 条记录到 %2").arg(rows).arg(QDir::toNativeSeparators(file)),
              TMessageIcon::kInformation);
}

// Redraws everything from the browser, whatever the outcome; `failure` decides only the text of
// the count label. Call it after the browser call whose status it receives, since the rows, the
// count and the paging state are read here.
void TIssueRecordForm::ShowPage(const TStatus& failure) {
  // The browser keeps the page it had when a page read fails, and shows
  // nothing after a failed query.
  const std::vector<TIssueCardRow>& rows = browser_.Rows();
  // Deletes the old items but keeps the column headers, which are set only once, in the
  // constructor.
  RecordGrid->clearContents();
  RecordGrid->setRowCount(static_cast<int>(rows.size()));
  for (int r = 0; r < static_cast<int>(rows.size()); ++r) {
    const TIssueRecordCells cells = IssueRecordCells(rows[static_cast<size_t>(r)]);
    for (int c = 0; c < static_cast<int>(cells.size()); ++c) {
      // The grid takes ownership of the item.
      RecordGrid->setItem(r, c, new QTableWidgetItem(ToQ(cells[static_cast<size_t>(c)])));
    }
  }
  RecordGrid->resizeColumnsToContents();
  RecordGrid->scrollToTop();
  CountLbl->setText(failure.IsOk() ? ToQ(browser_.Summary())
                                   : QStringLiteral("读取失败：") + ToQ(failure.Message()));
  // Set after failures too: when a page read fails the kept page still decides where one can go,
  // so the operator can try again.
  PriorPageBtn->setEnabled(browser_.HasPreviousPage());
  NextPageBtn->setEnabled(browser_.HasNextPage());
  // Count() is the number of matching records, not of rows on this page, so the exports are
  // offered whenever the filter matches something.
  ExportBtn->setEnabled(browser_.Count() > 0);
  ExportExcelBtn->setEnabled(browser_.Count() > 0);
}

// Without a store this returns silently, whereas a form constructed with a null store opens and
// says that the store is unavailable.
void ShowIssueRecordForm() {
  if (DoorlockRecordManager == nullptr) return;
  TIssueRecordForm form(DoorlockRecordManager);
  form.exec();
}
