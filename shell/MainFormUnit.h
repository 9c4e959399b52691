#pragma once

#include <QIcon>
#include <QMainWindow>
#include <array>
#include <memory>

#include "common/StatusUnit.h"

class QAction;
class QApplication;
class QPlainTextEdit;
class QStatusBar;
class QTimer;
class QToolBar;
class TBaseDoorlock;
class TFiasLinkServer;
class TKeyCoderStatus;
class TTcpServer;

// The main window of the interface: information pane, menu, tool bar and
// actions, and the owner of the TCP listener. Creating it fixes the process
// date-time conventions, sets the application title and starts the listener;
// destroying it stops the listener. Closing it asks for the administrator
// password, except when SIGTERM/SIGINT asked for the close.
//
// UI thread only. AppendInfoLine may be called from any thread (the line is
// handed to the UI thread).
class TMainForm : public QMainWindow {
  Q_OBJECT

 public:
  explicit TMainForm(QWidget* owner = nullptr);
  ~TMainForm() override;

  QStatusBar* StatusBar;
  QPlainTextEdit* InfoMemo;
  QToolBar* ToolBar;
  QMenuBar* MainMenu;
  std::array<QIcon, 5> ImageList;
  QObject* ActionList;
  QAction* ExitAction;
  QAction* OptionAction;
  QAction* ChangePasswordAction;
  QAction* AboutAction;
  QAction* TestAction;
  QAction* IssueRecordAction;
  std::unique_ptr<TTcpServer> TCPServer;
  // The FIAS link, when Option.ini configures one (FiasLinkOption).
  std::unique_ptr<TFiasLinkServer> FiasLinkServer;

  // Starts the listener and, when configured, the FIAS link.
  void StartServer();
  // Stops the listener and the FIAS link together; returns how many
  // connection threads were left behind.
  int StopServer();

  // Shows the FIAS link's status in the status bar, from any thread (the text
  // is handed to the UI thread). Without a FIAS link nothing calls it and the
  // bar stays empty.
  void ShowFiasLinkStatus(const QString& text);
  // On a routing desk: shows after the link's status how many of `coders`
  // are online ("FIAS 链路：已连接；编码器 3/4 在线") and follows their changes
  // until the window is destroyed. UI thread.
  void WatchKeyCoders(std::shared_ptr<TKeyCoderStatus> coders);

  // The close asked for by a signal: no password, open prompts are dismissed.
  void CloseBySignal();

  // Appends a line to the information pane, from any thread.
  void AppendInfoLine(const QString& line);

  // Runs FormDestroy (once; the destructor runs it otherwise) and returns how
  // many connection threads the listener left behind.
  int Release();

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void FormCreate();
  // Starts the XML listener; a failure is logged and returned, not shown.
  TStatus StartXmlListener();
  void FormDestroy();
  void FormCloseQuery(bool& CanClose);
  void ExitActionExecute();
  void OptionActionExecute();
  void ChangePasswordActionExecute();
  void AboutActionExecute();
  void TestActionExecute();
  void IssueRecordActionExecute();
  // Shows the link's last status and the coders online. UI thread.
  void ShowFiasStatus();

  QString fiasLinkText_;                        // the link's own status text
  std::shared_ptr<TKeyCoderStatus> keyCoders_;  // null unless a routing desk
  bool closingBySignal_ = false;
  bool destroyed_ = false;
  int threadsLeftBehind_ = 0;
  QTimer* signalCloseTimer_ = nullptr;
};

// The main window while it exists (owner of the password windows).
extern TMainForm* MainForm;

// Publishes `device` as Doorlock (when not null), creates the main window,
// runs it until it has closed and releases it. Returns how many connection
// threads the listener left behind when it stopped.
int RunInterface(QApplication& application, TBaseDoorlock* device);
