#include "shell/MainFormUnit.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDialog>
#include <QGuiApplication>
#include <QMenuBar>
#include <QMetaObject>
#include <QPlainTextEdit>
#include <QScreen>
#include <QStatusBar>
#include <QThread>
#include <QTimer>
#include <QToolBar>
#include <cstdio>
#include <utility>

#include "access/AccessPolicyUnit.h"
#include "doorlocktest/DoorlockTestFormUnit.h"
#include "encoder/BaseDoorlockUnit.h"
#include "fiaslink/FiasLinkOptionUnit.h"
#include "fiaslink/FiasLinkServerUnit.h"
#include "fiaslink/KeyCoderStatusUnit.h"
#include "gui/ControlUnit.h"
#include "gui/EventGuardUnit.h"
#include "gui/MessageBoxUnit.h"
#include "history/IssueRecordFormUnit.h"
#include "monitor/DeskStateUnit.h"
#include "net/TcpServerUnit.h"
#include "records/DoorlockRecordManagerUnit.h"
#include "settings/LogFileUnit.h"
#include "settings/SysOptionUnit.h"
#include "shell/AboutFormUnit.h"
#include "shell/ApplicationTitleUnit.h"
#include "shell/ChangePasswordFormUnit.h"
#include "shell/CheckPasswordFormUnit.h"
#include "shell/GlyphUnit.h"
#include "shell/RequestIntakeUnit.h"

TMainForm* MainForm = nullptr;

namespace {

const QString kServerStarted = QStringLiteral("门锁接口监听服务器已经启动...");
const QString kServerStopped = QStringLiteral("接口监听服务器已经停止。");
constexpr std::string_view kServerNotStarted = "门锁接口监听服务器启动失败:";
const QString kThreadTimeout = QStringLiteral("Terminate Thread Timeout");
const QString kInvalidPort = QStringLiteral("Invalid port number: %1");

QAction* MakeAction(QObject* list, const char* name, const QString& caption) {
  auto* action = new QAction(caption, list);  // owned by the action list
  action->setObjectName(QString::fromLatin1(name));
  return action;
}

}  // namespace

TMainForm::TMainForm(QWidget* owner) : QMainWindow(owner) {
  // Published before FormCreate: a close asked for by a signal while creation
  // still shows a box (the listener's error) must reach this window.
  MainForm = this;
  setObjectName("MainForm");
  setFont(QFont(QStringLiteral("MS Sans Serif"), 8));

  StatusBar = MakeControl<QStatusBar>(this, "StatusBar");
  setStatusBar(StatusBar);

  auto* client = MakeControl<QWidget>(this, "ClientArea");
  // Keeps its size when the window is resized.
  InfoMemo = MakeControl<QPlainTextEdit>(client, "InfoMemo", {0, 0, 857, 401});
  InfoMemo->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  InfoMemo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  client->setMinimumSize(857, 401);
  setCentralWidget(client);

  ToolBar = MakeControl<QToolBar>(this, "ToolBar");
  ToolBar->setMovable(false);
  ToolBar->setIconSize(QSize(16, 16));
  addToolBar(ToolBar);

  MainMenu = MakeControl<QMenuBar>(this, "MainMenu");
  setMenuBar(MainMenu);

  for (int i = 0; i < static_cast<int>(ImageList.size()); ++i) ImageList[i] = ActionGlyph(i);

  ActionList = new QObject(this);
  ActionList->setObjectName("ActionList");
  ExitAction = MakeAction(ActionList, "ExitAction", QStringLiteral("退出(&X)"));
  ExitAction->setIcon(ImageList[3]);
  OptionAction = MakeAction(ActionList, "OptionAction", QStringLiteral("选项(&O)..."));
  OptionAction->setIcon(ImageList[0]);
  ChangePasswordAction =
      MakeAction(ActionList, "ChangePasswordAction", QStringLiteral("更改管理员密码(&C)"));
  ChangePasswordAction->setIcon(ImageList[1]);
  AboutAction = MakeAction(ActionList, "AboutAction", QStringLiteral("关于(&A)..."));
  AboutAction->setIcon(ImageList[2]);
  TestAction = MakeAction(ActionList, "TestAction", QStringLiteral("测试(&T)"));
  IssueRecordAction = MakeAction(ActionList, "IssueRecordAction", QStringLiteral("发卡记录"));
  IssueRecordAction->setIcon(ImageList[4]);

  QMenu* fileMenu = MainMenu->addMenu(QStringLiteral("文件(&F)"));
  fileMenu->setObjectName("FileMenu");
  fileMenu->addAction(ExitAction);
  QMenu* toolsMenu = MainMenu->addMenu(QStringLiteral("工具(&T)"));
  toolsMenu->setObjectName("ToolsMenu");
  toolsMenu->addAction(OptionAction);
  toolsMenu->addAction(TestAction);
  toolsMenu->addSeparator();
  toolsMenu->addAction(ChangePasswordAction);
  toolsMenu->addSeparator();
  toolsMenu->addAction(IssueRecordAction);
  QMenu* helpMenu = MainMenu->addMenu(QStringLiteral("帮助(&H)"));
  helpMenu->setObjectName("HelpMenu");
  helpMenu->addAction(AboutAction);

  ToolBar->addAction(OptionAction);
  ToolBar->addAction(ChangePasswordAction);
  ToolBar->addAction(IssueRecordAction);
  ToolBar->addSeparator();
  ToolBar->addAction(AboutAction);
  ToolBar->addSeparator();
  ToolBar->addAction(ExitAction);

  connect(ExitAction, &QAction::triggered, this, &TMainForm::ExitActionExecute);
  connect(OptionAction, &QAction::triggered, this, &TMainForm::OptionActionExecute);
  connect(ChangePasswordAction, &QAction::triggered, this, &TMainForm::ChangePasswordActionExecute);
  connect(AboutAction, &QAction::triggered, this, &TMainForm::AboutActionExecute);
  connect(TestAction, &QAction::triggered, this, &TMainForm::TestActionExecute);
  connect(IssueRecordAction, &QAction::triggered, this, &TMainForm::IssueRecordActionExecute);

  setWindowIcon(QIcon(LockPicture(32)));
  resize(857, 442 + MainMenu->sizeHint().height());
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    move(screen->availableGeometry().center() - rect().center());
  }
  FormCreate();
}

TMainForm::~TMainForm() {
  if (!destroyed_) FormDestroy();
  if (MainForm == this) MainForm = nullptr;
}

int TMainForm::Release() {
  if (!destroyed_) FormDestroy();
  return threadsLeftBehind_;
}

void TMainForm::FormCreate() {
  // Date-time texts are read and written with the fixed patterns of
  // common/DateTimeUnit.h ("yyyy-mm-dd", "hh:nn:ss"), which never follow the
  // system's regional settings; nothing is left to set here.
  SetApplicationTitle(QString::fromUtf8(kApplicationTitle));
  setWindowTitle(QString::fromUtf8(kApplicationTitle));
  StartServer();
}

void TMainForm::FormDestroy() {
  destroyed_ = true;
  threadsLeftBehind_ = StopServer();
  // A coder's thread left behind may still report: it no longer reaches the window.
  if (keyCoders_) keyCoders_->SetChangeListener({});
}

void TMainForm::StartServer() {
  const TStatus listening = StartXmlListener();
  // The FIAS link stands beside the XML listener: either may run without the
  // other, and the link already serves while a box about the listener waits.
  if (FiasLinkOption != nullptr) {
    FiasLinkServer = std::make_unique<TFiasLinkServer>(
        FiasLinkOption, AccessPolicy, Doorlock, DoorlockRecordManager, LogFile, SystemOptions,
        [this](std::string_view text) {
          if (DeskState != nullptr) DeskState->ReportFiasLinkText(text);
          ShowFiasLinkStatus(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
        });
    if (std::shared_ptr<TKeyCoderStatus> coders = FiasLinkServer->KeyCoderStates()) {
      if (DeskState != nullptr) DeskState->ReportKeyCoders(coders);
      WatchKeyCoders(std::move(coders));  // a routing desk
    }
    static_cast<void>(FiasLinkServer->Start());  // a failure is logged and shown in the status bar
  }
  if (!listening.IsOk()) {
    ShowLoggedMessage(this, ApplicationTitle(), QString::fromStdString(listening.Message()),
                      TMessageIcon::kCritical);
  }
}

TStatus TMainForm::StartXmlListener() {
  // The program's access policy (listen address, allowed peers, per-peer cap);
  // null in a program that made none: every address, anyone, no cap.
  TCPServer = std::make_unique<TTcpServer>(&ServeDoorlockConnection, AccessPolicy);
  const int port = SystemOptions != nullptr ? SystemOptions->DoorlockPortNo : 8886;
  TStatus started = TStatus::Error(EINVAL, kInvalidPort.arg(port).toStdString());
  if (port >= 0 && port <= 65535) started = TCPServer->Start(static_cast<uint16_t>(port));
  if (!started.IsOk()) {
    // Also in the log and on standard error: on a machine without a display
    // nobody reads the box.
    const std::string line = std::string(kServerNotStarted) + started.Message();
    if (LogFile != nullptr) LogFile->WriteLine(line);
    std::fprintf(stderr, "VeskDoorLock: %s\n", line.c_str());
    if (DeskState != nullptr) DeskState->ReportListenerFailed(started.Message());
    return started;
  }
  if (DeskState != nullptr) DeskState->ReportListenerServing(TCPServer->Port());
  AppendInfoLine(kServerStarted);
  return started;
}

int TMainForm::StopServer() {
  int leftBehind = 0;
  // No job of either front end starts from here on; a FIAS job already at the
  // encoder is answered within the same bound as an XML one.
  if (FiasLinkServer) FiasLinkServer->BeginStop();
  if (TCPServer) leftBehind = TCPServer->Stop();
  if (FiasLinkServer) leftBehind += FiasLinkServer->Stop();
  if (leftBehind > 0) {
    // Nobody may be there to answer a box when a signal asked for the close.
    if (closingBySignal_) {
      if (LogFile != nullptr) LogFile->WriteLine(kThreadTimeout.toStdString());
    } else {
      ShowMessage(this, ApplicationTitle(), kThreadTimeout, TMessageIcon::kCritical);
    }
  }
  AppendInfoLine(kServerStopped);
  return leftBehind;
}

void TMainForm::AppendInfoLine(const QString& line) {
  if (QThread::currentThread() != thread()) {
    QMetaObject::invokeMethod(
        this, [this, line] { InfoMemo->appendPlainText(line); }, Qt::QueuedConnection);
    return;
  }
  InfoMemo->appendPlainText(line);
}

void TMainForm::ShowFiasLinkStatus(const QString& text) {
  if (QThread::currentThread() != thread()) {
    QMetaObject::invokeMethod(
        this,
        [this, text] {
          fiasLinkText_ = text;
          ShowFiasStatus();
        },
        Qt::QueuedConnection);
    return;
  }
  fiasLinkText_ = text;
  ShowFiasStatus();
}

void TMainForm::WatchKeyCoders(std::shared_ptr<TKeyCoderStatus> coders) {
  if (keyCoders_) keyCoders_->SetChangeListener({});
  keyCoders_ = std::move(coders);
  if (keyCoders_) {
    // Reports come from the coders' threads; the bar is read afresh on the UI
    // thread, so the last change is what stays shown.
    keyCoders_->SetChangeListener([this] {
      QMetaObject::invokeMethod(
          this, [this] { ShowFiasStatus(); }, Qt::QueuedConnection);
    });
  }
  ShowFiasStatus();
}

void TMainForm::ShowFiasStatus() {
  const std::string text = FiasStatusBarText(fiasLinkText_.toStdString(), keyCoders_.get());
  StatusBar->showMessage(QString::fromStdString(text));
}

void TMainForm::closeEvent(QCloseEvent* event) {
  bool canClose = false;
  GuardHandler(this, [&] { FormCloseQuery(canClose); });
  if (!canClose) {
    event->ignore();
    return;
  }
  event->accept();
  QCoreApplication::quit();
}

void TMainForm::FormCloseQuery(bool& CanClose) {
  CanClose = closingBySignal_ || CheckAdminPassword();
}

void TMainForm::CloseBySignal() {
  closingBySignal_ = true;
  if (signalCloseTimer_ != nullptr) return;
  // Dismiss whatever modal window is open (each returns as if cancelled), then
  // close; repeated until the window is gone, in case a handler opened another.
  auto step = [this] {
    if (QWidget* modal = QApplication::activeModalWidget()) {
      if (auto* dialog = qobject_cast<QDialog*>(modal)) {
        dialog->reject();
      } else {
        modal->close();
      }
      return;
    }
    close();
  };
  signalCloseTimer_ = new QTimer(this);
  signalCloseTimer_->setInterval(50);
  connect(signalCloseTimer_, &QTimer::timeout, this, step);
  signalCloseTimer_->start();
  QTimer::singleShot(0, this, step);
}

void TMainForm::ExitActionExecute() {
  GuardHandler(this, [this] { close(); });
}

void TMainForm::OptionActionExecute() {
  GuardHandler(this, [] {
    if (!CheckAdminPassword()) return;
    if (Doorlock != nullptr) Doorlock->ShowOption();
  });
}

void TMainForm::ChangePasswordActionExecute() {
  GuardHandler(this, [] {
    if (CheckAdminPassword()) ChangeAdminPassword();
  });
}

void TMainForm::AboutActionExecute() {
  GuardHandler(this, [] { ShowAbout(); });
}

void TMainForm::TestActionExecute() {
  GuardHandler(this, [] {
    if (Doorlock != nullptr) ShowDoorlockTestForm();
  });
}

void TMainForm::IssueRecordActionExecute() {
  // The records hold guests' names: the administrator only.
  GuardHandler(this, [] {
    if (CheckAdminPassword()) ShowIssueRecordForm();
  });
}

int RunInterface(QApplication& application, TBaseDoorlock* device) {
  if (device != nullptr) Doorlock = device;
  // The application object owns nothing in Qt; the window is owned here and
  // released when RunInterface ends, also when showing it failed.
  auto form = std::make_unique<TMainForm>();
  MainForm = form.get();
  form->show();
  application.exec();
  const int leftBehind = form->Release();  // FormDestroy: stops the listener
  form.reset();
  return leftBehind;
}
