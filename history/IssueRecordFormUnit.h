#pragma once

#include <QDialog>
#include <cstdint>
#include <filesystem>
#include <functional>

#include "records/IssueRecordBrowserUnit.h"

class QDateEdit;
class QLabel;
class QLineEdit;
class QPushButton;
class QTableWidget;
class TDoorlockRecordManager;

// The issued-card history window ("发卡记录"): the cards written, newest
// first, a page at a time, filtered by a room key prefix and a range of
// operating days (the last 7 days when it opens), with their count; the
// exports write every record the filter matches to a CSV file (for scripts)
// or an Excel workbook (for people and spreadsheets). A thin window
// over TIssueRecordBrowser: it only reads the store. A read that fails is
// shown in place of the count; an export that fails in a box. UI thread.
class TIssueRecordForm : public QDialog {
  Q_OBJECT

 public:
  // `store` may be null (nothing to show); it must outlive the window.
  explicit TIssueRecordForm(TDoorlockRecordManager* store, QWidget* owner = nullptr);

  QLabel* RoomPrefixLbl;
  QLineEdit* RoomPrefixTxt;
  QLabel* FromDateLbl;
  QDateEdit* FromDatePicker;
  QLabel* ToDateLbl;
  QDateEdit* ToDatePicker;
  QPushButton* QueryBtn;
  QTableWidget* RecordGrid;
  QLabel* CountLbl;
  QPushButton* PriorPageBtn;
  QPushButton* NextPageBtn;
  QPushButton* ExportBtn;
  QPushButton* ExportExcelBtn;
  QPushButton* CloseBtn;

  const TIssueRecordBrowser& Browser() const { return browser_; }

 private:
  void FormCreate();
  void QueryBtnClick();
  void PriorPageBtnClick();
  void NextPageBtnClick();
  void ExportBtnClick();
  void ExportExcelBtnClick();
  using TExportToFile = std::function<TStatus(const std::filesystem::path& file, int64_t* rows)>;
  // Asks for the file (offering 发卡记录_<today>.<suffix>), exports to it and
  // says how that went. REQUIRES: inside GuardHandler.
  void ExportRecords(const QString& nameFilter, const QString& suffix,
                     const TExportToFile& exportToFile);
  // Shows the browser's page and count, or `failure` in place of the count.
  void ShowPage(const TStatus& failure);

  TDoorlockRecordManager* const store_;
  TIssueRecordBrowser browser_;
};

// Creates the history window on the process-wide record store, shows it
// modally and destroys it when it closes. Nothing happens without a store.
void ShowIssueRecordForm();
