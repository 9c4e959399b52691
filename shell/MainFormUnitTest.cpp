// Window tests of the shell on the offscreen platform: the main window, its
// actions and close rules, the password windows and the About window.
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScopeGuard>
#include <QStatusBar>
#include <QTableWidget>
#include <QTest>
#include <QToolBar>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include "access/StatusPortOptionUnit.h"
#include "common/ClockUnit.h"
#include "common/DateTimeUnit.h"
#include "common/TextCodecUnit.h"
#include "common/testing/TempDirUnit.h"
#include "doorlocktest/DoorlockTestFormUnit.h"
#include "encoder/BaseDoorlockUnit.h"
#include "encoder/OptionUnit.h"
#include "encoder/VeskDoorLockUnit.h"
#include "fiaslink/FiasLinkOptionUnit.h"
#include "fiaslink/FiasLinkServerUnit.h"
#include "fiaslink/KeyCoderStatusUnit.h"
#include "gui/MessageBoxUnit.h"
#include "gui/testing/ModalAnswerUnit.h"
#include "history/IssueRecordFormUnit.h"
#include "monitor/DeskStateUnit.h"
#include "monitor/StatusMetricsUnit.h"
#include "monitor/StatusPortUnit.h"
#include "net/TcpServerUnit.h"
#include "records/DoorlockRecordManagerUnit.h"
#include "settings/LogFileUnit.h"
#include "settings/ProfileFileUnit.h"
#include "settings/SysOptionUnit.h"
#include "shell/AboutFormUnit.h"
#include "shell/ChangePasswordFormUnit.h"
#include "shell/CheckPasswordFormUnit.h"
#include "shell/EncoderPortSamplerUnit.h"
#include "shell/MainFormUnit.h"
#include "tools/FiasPmsUnit.h"
#include "tools/StatusToolUnit.h"
#include "veskcom32/testing/FakeVeskcom32Unit.h"

namespace {

// A device that only counts what the windows ask of it.
class TCountingDoorlock : public TBaseDoorlock {
 public:
  void ShowOption() override { ++showOption; }
  // While `hold` is set, a read waits inside the device until it is cleared.
  bool ReadCard(int64_t&) override {
    // mu is held except while the wait below sleeps, so a test can take it to read `inside` or
    // change `hold` while a read is stuck here. After clearing `hold` the test must also notify
    // `changed`, or the read sleeps on.
    std::unique_lock lock(mu);
    inside = true;
    changed.notify_all();
    changed.wait(lock, [this] { return !hold; });
    return false;
  }
  int showOption = 0;
  std::mutex mu;
  std::condition_variable changed;
  bool hold = false;    // Guarded by mu.
  bool inside = false;  // Guarded by mu.
};

const QString kTitle = QStringLiteral("青禾Tavo门锁接口");

// Answers the next password prompt with `text` (OK) or cancels it (null).
void AnswerPrompt(const char* text) {
  // Call this before the step that opens the prompt: that step blocks in the prompt's own event
  // loop, so the answer has to be waiting already. The lambda keeps only the pointer, so `text`
  // must live until the prompt has come; the tests pass literals.
  ActOnNextModal<TCheckPasswordForm>([text](TCheckPasswordForm* form) {
    if (text == nullptr) {
      QTest::mouseClick(form->btnCancel, Qt::LeftButton);
      return;
    }
    form->edtPswd->setText(QString::fromUtf8(text));
    QTest::mouseClick(form->btnOK, Qt::LeftButton);
  });
}

// One page of the status port on 127.0.0.1: its HTTP code (0 without an
// answer) and body (or why there was no answer).
struct TStatusPage {
  long Code = 0;
  std::string Body;
};

TStatusPage GetStatusPage(uint16_t port, const std::string& path) {
  TStatusPage page;
  const TStatus fetched = FetchStatusPage(TStatusTarget{.Host = "127.0.0.1", .Port = port}, path,
                                          5000, &page.Code, &page.Body);
  // A failed fetch overwrites whatever was read so far, so a test that polls for 200 or 503 can
  // never match half an answer, and the reason shows up in the body.
  if (!fetched.IsOk()) page = {.Code = 0, .Body = fetched.Message()};
  return page;
}

// The reasons /health gives, in order.
QStringList HealthReasons(const std::string& body) {
  QStringList reasons;
  // A body that is not a JSON object gives an empty object here and so an empty list; the caller
  // then fails on the comparison and needs no parse check of its own.
  const QJsonDocument health = QJsonDocument::fromJson(QByteArray::fromStdString(body));
  for (const QJsonValue reason : health.object().value("reasons").toArray()) {
    reasons << reason.toString();
  }
  return reasons;
}

bool ShowsPortGauge(const std::string& metrics, int value) {
  // The line breaks on both sides make this match a whole line: looking for 1 does not match a
  // value of 10, nor a comment line that only mentions the name.
  return metrics.find("\nvesk_encoder_port_open " + std::to_string(value) + "\n") !=
         std::string::npos;
}

void SaveScreenshot(QWidget* w, const char* name) {
  const QByteArray dir = qgetenv("VESK_SCREENSHOT_DIR");
  // Pictures are saved only when VESK_SCREENSHOT_DIR names a folder; an ordinary run leaves no
  // files behind.
  if (dir.isEmpty()) return;
  w->grab().save(QDir(QString::fromLocal8Bit(dir)).filePath(QString::fromLatin1(name)));
}

}  // namespace

// QTestLib runs each private slot as a test, with init before it and cleanup after it, and does so
// again for each data row. Every test therefore starts with its own folder, options, log and
// password, and makes its own main window. The window reaches these objects through the program's
// global pointers, so init has to set them before a test constructs TMainForm.
class MainFormTest : public QObject {
  Q_OBJECT

 private:
  // The log was given a pointer to the options, and both use files in this folder, so cleanup
  // takes them down in the opposite order to init.
  std::unique_ptr<TTempDir> dir_;
  std::unique_ptr<TSysOption> options_;
  std::unique_ptr<TLogFile> log_;
  TCountingDoorlock device_;

  // Valid only between init and cleanup, since it reads dir_.
  std::string OptionFile() const { return (*dir_ / "Option.ini").string(); }

 private slots:
  void init() {
    dir_ = std::make_unique<TTempDir>();
    // Port 0 passes the range check in StartXmlListener and lets the system choose a free port, so
    // the tests do not collide with a running program. Tests that need the real number ask
    // TCPServer->Port().
    WriteFileBytes(OptionFile(), "[SysOption]\r\nDoorlockPortNo=0\r\n");
    options_ = std::make_unique<TSysOption>(OptionFile());
    options_->Load();
    // The password the prompts accept in nearly all tests; "admin" with a small a serves as the
    // wrong one.
    options_->SetPassword("Admin");
    SystemOptions = options_.get();
    log_ = std::make_unique<TLogFile>(*dir_ / "test.LOG", options_.get());
    LogFile = log_.get();
    // The device lives as long as the test object, not just for one test, so its count has to
    // start again from zero.
    device_.showOption = 0;
    Doorlock = &device_;
  }

  void cleanup() {
    // The globals are cleared before the objects behind them are destroyed. DeskState and
    // FiasLinkOption are set by some tests only, but are reset here for all, because a failed
    // QVERIFY leaves its test at once and would skip any reset at the test's end.
    DeskState = nullptr;
    FiasLinkOption.reset();
    Doorlock = nullptr;
    LogFile = nullptr;
    SystemOptions = nullptr;
    log_.reset();
    options_.reset();
    dir_.reset();
  }

  void layoutActionsAndStartedLine() {
    TMainForm form;
    MainForm = &form;
    QCOMPARE(form.windowTitle(), kTitle);
    QCOMPARE(ApplicationTitle(), kTitle);
    QCOMPARE(form.InfoMemo->toPlainText(), QStringLiteral("门锁接口监听服务器已经启动..."));
    QCOMPARE(form.InfoMemo->size(), QSize(857, 401));
    QVERIFY(form.TCPServer->IsActive());

    const std::pair<const char*, QString> actions[] = {
        {"ExitAction", QStringLiteral("退出(&X)")},
        {"OptionAction", QStringLiteral("选项(&O)...")},
        {"ChangePasswordAction", QStringLiteral("更改管理员密码(&C)")},
        {"AboutAction", QStringLiteral("关于(&A)...")},
        {"TestAction", QStringLiteral("测试(&T)")},
        {"IssueRecordAction", QStringLiteral("发卡记录")},
    };
    for (const auto& [name, caption] : actions) {
      auto* action = form.findChild<QAction*>(name);
      QVERIFY2(action != nullptr, name);
      QCOMPARE(action->text(), caption);
    }
    QVERIFY(form.TestAction->icon().isNull());
    QVERIFY(!form.ExitAction->icon().isNull());
    QCOMPARE(form.IssueRecordAction->icon().availableSizes(), QList<QSize>({QSize(16, 16)}));

    QStringList menus;
    for (QAction* a : form.MainMenu->actions()) menus << a->text();
    QCOMPARE(menus, QStringList({QStringLiteral("文件(&F)"), QStringLiteral("工具(&T)"),
                                 QStringLiteral("帮助(&H)")}));
    const QList<QAction*> tools = form.MainMenu->actions()[1]->menu()->actions();
    QCOMPARE(tools.size(), 6);
    QCOMPARE(tools[0], form.OptionAction);
    QCOMPARE(tools[1], form.TestAction);
    QVERIFY(tools[2]->isSeparator());
    QCOMPARE(tools[3], form.ChangePasswordAction);
    QVERIFY(tools[4]->isSeparator());
    QCOMPARE(tools[5], form.IssueRecordAction);

    const QList<QAction*> bar = form.ToolBar->actions();
    QCOMPARE(bar.size(), 7);
    QCOMPARE(bar[0], form.OptionAction);
    QCOMPARE(bar[1], form.ChangePasswordAction);
    QCOMPARE(bar[2], form.IssueRecordAction);
    QVERIFY(bar[3]->isSeparator());
    QCOMPARE(bar[4], form.AboutAction);
    QVERIFY(bar[5]->isSeparator());
    QCOMPARE(bar[6], form.ExitAction);

    form.show();
    SaveScreenshot(&form, "main-window.png");
    // Release stops the servers but keeps the window alive, so the stopped line can still be read
    // from the memo. The destructor then sees destroyed_ and does not stop them a second time.
    QCOMPARE(form.Release(), 0);
    QCOMPARE(form.InfoMemo->toPlainText(),
             QStringLiteral("门锁接口监听服务器已经启动...\n接口监听服务器已经停止。"));
    MainForm = nullptr;
  }

  void theStatusBarSaysNothingWithoutAFiasLinkAndFollowsTheLinkWithOne() {
    {
      TMainForm form;
      // With no FiasLinkOption, StartServer makes no link object, so nothing ever writes to the
      // status bar.
      QVERIFY(form.FiasLinkServer == nullptr);
      QVERIFY(form.StatusBar->currentMessage().isEmpty());
      QCOMPARE(form.Release(), 0);
      QVERIFY(form.StatusBar->currentMessage().isEmpty());
    }
    auto fias = std::make_shared<TFiasLinkOption>();
    fias->Configured = true;
    fias->Mode = TFiasLinkMode::kListen;
    fias->Port = 0;  // any free port
    // Must be set before the window is made: the constructor runs StartServer, which looks at this
    // pointer once to decide whether to create the link.
    FiasLinkOption = fias;
    TMainForm form;
    MainForm = &form;
    QVERIFY(form.FiasLinkServer != nullptr);
    // The first status has to be there as soon as the constructor returns. A text reported from
    // another thread is only queued for the window, so the later ones are awaited with
    // QTRY_COMPARE, which keeps the event loop running.
    QCOMPARE(form.StatusBar->currentMessage(), QStringLiteral("FIAS 链路：等待连接"));
    {
      TFiasPms pms;
      QVERIFY(pms.Connect("127.0.0.1", std::to_string(form.FiasLinkServer->Port()),
                          std::chrono::seconds(10)) == TFiasPms::TOutcome::kDone);
      QVERIFY(pms.Handshake(false, std::chrono::seconds(10)) == TFiasPms::TOutcome::kDone);
      QTRY_COMPARE(form.StatusBar->currentMessage(), QStringLiteral("FIAS 链路：已连接"));
    }  // the PMS goes away
    QTRY_COMPARE(form.StatusBar->currentMessage(), QStringLiteral("FIAS 链路：已断开"));
    QCOMPARE(form.Release(), 0);
    QCOMPARE(form.StatusBar->currentMessage(), QStringLiteral("FIAS 链路：已断开"));
    // The log is converted from GBK before the search. The CR LF at the end of each pattern makes
    // sure that nothing follows the status text on its line.
    const std::string log = GbkToUtf8(ReadFileBytes(log_->FileName));
    for (const char* line :
         {" FIAS 链路：等待连接\r\n", " FIAS 链路：已连接\r\n", " FIAS 链路：已断开\r\n"}) {
      QVERIFY2(log.find(line) != std::string::npos, line);
    }
    // The XML listener ran beside it as always.
    QCOMPARE(form.InfoMemo->toPlainText(),
             QStringLiteral("门锁接口监听服务器已经启动...\n接口监听服务器已经停止。"));
    MainForm = nullptr;
  }

  void portInUseShowsTheErrorAndTheWindowStillWorks() {
    // Occupies a port with a second server, so that the window's own listener, told to use the
    // same number, fails to start.
    TTcpServer squatter([](TTcpConnection&) {});
    QVERIFY(squatter.Start(0).IsOk());
    options_->DoorlockPortNo = squatter.Port();
    TSeenMessage seen;
    // Armed before the window is made, because the box opens inside the constructor, which does
    // not return until somebody answers it.
    AnswerNextMessageBox(&seen);
    TMainForm form;
    MainForm = &form;
    QVERIFY(seen.Shown);
    QCOMPARE(seen.Title, kTitle);
    QCOMPARE(seen.Icon, QMessageBox::Critical);
    QVERIFY(!seen.Text.isEmpty());
    // The started line is appended only after a successful start, so a failed one leaves the pane
    // empty.
    QVERIFY(form.InfoMemo->toPlainText().isEmpty());
    QVERIFY(!form.TCPServer->IsActive());
    // The menu still works.
    ActOnNextModal<TAboutForm>([](TAboutForm* about) { about->accept(); });
    form.AboutAction->trigger();
    MainForm = nullptr;
  }

  // A listener that cannot start never holds the FIAS link back: on a display
  // the link serves while the box waits for its OK; where a sink takes the
  // boxes no box is shown and nothing waits, and the failure, already in the
  // log, is not handed to the sink a second time.
  void theStatusBarOfARoutingDeskCountsTheKeyCodersOnline() {
    auto fias = std::make_shared<TFiasLinkOption>();
    fias->Configured = true;
    fias->Mode = TFiasLinkMode::kListen;
    fias->Port = 0;  // any free port
    FiasLinkOption = fias;
    auto coders = std::make_shared<TKeyCoderStatus>();
    // With these two entries one coder counts as online, which gives 1/2; setting coder 2 online
    // makes it 2/2, and setting it back gives 1/2 again.
    coders->Add("1", "前台1", true);
    coders->Add("2", "前台2", false);
    TMainForm form;
    MainForm = &form;
    // The test hands over its own coder list, so it controls the count; HasKeyCoders stays unset
    // in the option. The call redraws the bar directly on this thread, so the text can be compared
    // at once.
    form.WatchKeyCoders(coders);
    QCOMPARE(form.StatusBar->currentMessage(),
             QStringLiteral("FIAS 链路：等待连接；编码器 1/2 在线"));
    // A desk link comes up on a thread of its own.
    std::thread([coders] { coders->SetOnline("2", true); }).join();
    // The change comes from another thread and only queues a redraw, which happens once the event
    // loop runs.
    QTRY_COMPARE(form.StatusBar->currentMessage(),
                 QStringLiteral("FIAS 链路：等待连接；编码器 2/2 在线"));
    {
      TFiasPms pms;
      QVERIFY(pms.Connect("127.0.0.1", std::to_string(form.FiasLinkServer->Port()),
                          std::chrono::seconds(10)) == TFiasPms::TOutcome::kDone);
      QVERIFY(pms.Handshake(false, std::chrono::seconds(10)) == TFiasPms::TOutcome::kDone);
      QTRY_COMPARE(form.StatusBar->currentMessage(),
                   QStringLiteral("FIAS 链路：已连接；编码器 2/2 在线"));
      std::thread([coders] { coders->SetOnline("2", false); }).join();
      QTRY_COMPARE(form.StatusBar->currentMessage(),
                   QStringLiteral("FIAS 链路：已连接；编码器 1/2 在线"));
    }
    QCOMPARE(form.Release(), 0);
    // The log keeps the link's own text.
    const std::string log = GbkToUtf8(ReadFileBytes(log_->FileName));
    QVERIFY(log.find(" FIAS 链路：已连接\r\n") != std::string::npos);
    // The coder count is joined to the link's text in ShowFiasStatus, for the bar alone, so it
    // must not turn up in the log.
    QVERIFY(log.find("编码器 1/2") == std::string::npos);
    coders->SetOnline("2", true);  // after the window let go: reaches nothing
    MainForm = nullptr;
  }

  void aRoutingDeskShowsItsCodersFromTheStart() {
    auto fias = std::make_shared<TFiasLinkOption>();
    fias->Configured = true;
    fias->Mode = TFiasLinkMode::kListen;
    fias->Port = 0;  // any free port
    // This makes the link supply a coder list of its own. StartServer passes it to WatchKeyCoders
    // before starting the link, so the test makes no such call itself.
    fias->HasKeyCoders = true;
    // The other desk's port: nothing listens on 127.0.0.1:1, so its coder stays offline.
    QVERIFY(
        fias->KeyCoders.Parse("KeyCoder,Desk,Workstations,Name\r\n1,local,,\r\n2,127.0.0.1:1,,\r\n")
            .IsOk());
    FiasLinkOption = fias;
    TMainForm form;
    MainForm = &form;
    QTRY_COMPARE(form.StatusBar->currentMessage(),
                 QStringLiteral("FIAS 链路：等待连接；编码器 1/2 在线"));
    QCOMPARE(form.Release(), 0);
    MainForm = nullptr;
  }

  void theFiasLinkServesWhateverTheListenersStart_data() {
    // Each row runs the whole test with a fresh init and cleanup: one where the error box is
    // shown, one where a message sink is in place.
    QTest::addColumn<bool>("withSink");
    QTest::newRow("display: the box") << false;
    QTest::newRow("no display: a sink") << true;
  }
  void theFiasLinkServesWhateverTheListenersStart() {
    QFETCH(bool, withSink);
    TTcpServer squatter([](TTcpConnection&) {});
    QVERIFY(squatter.Start(0).IsOk());
    options_->DoorlockPortNo = squatter.Port();
    auto fias = std::make_shared<TFiasLinkOption>();
    fias->Configured = true;
    fias->Mode = TFiasLinkMode::kListen;
    fias->Port = 0;  // any free port
    FiasLinkOption = fias;
    QStringList sunk;
    // The sink keeps a reference to the local list, so it is removed again right after the window
    // has been made.
    if (withSink) SetMessageSink([&sunk](const QString&, const QString& text) { sunk << text; });
    TSeenMessage seen;
    bool linkServedDuringTheBox = false;
    // In the box row this runs while the TMainForm constructor is still waiting for the answer. It
    // can reach the link only because the constructor publishes MainForm first and StartServer
    // starts the link before it shows the box. In the sink row no box may come, so the watch is
    // short: 300 ms, which the 400 ms wait further down outlasts.
    ActOnNextModal<QMessageBox>(
        [&](QMessageBox* box) {
          RecordMessageBox(box, &seen);
          const TFiasLinkServer* link =
              MainForm != nullptr ? MainForm->FiasLinkServer.get() : nullptr;
          if (link != nullptr && link->Port() != 0) {
            TFiasPms pms;
            linkServedDuringTheBox =
                pms.Connect("127.0.0.1", std::to_string(link->Port()), std::chrono::seconds(10)) ==
                    TFiasPms::TOutcome::kDone &&
                pms.Handshake(false, std::chrono::seconds(10)) == TFiasPms::TOutcome::kDone;
          }
          box->accept();
        },
        withSink ? 300 : 5000);
    TMainForm form;
    MainForm = &form;
    SetMessageSink({});
    QVERIFY(!form.TCPServer->IsActive());
    QVERIFY(form.FiasLinkServer != nullptr);
    QVERIFY(form.FiasLinkServer->Port() != 0);
    if (withSink) {
      QTest::qWait(400);  // the answerer has given up
      QVERIFY(!seen.Shown);
      QVERIFY2(sunk.isEmpty(), qPrintable(sunk.join('|')));
      TFiasPms pms;
      QVERIFY(pms.Connect("127.0.0.1", std::to_string(form.FiasLinkServer->Port()),
                          std::chrono::seconds(10)) == TFiasPms::TOutcome::kDone);
      QVERIFY(pms.Handshake(false, std::chrono::seconds(10)) == TFiasPms::TOutcome::kDone);
    } else {
      QVERIFY(seen.Shown);
      QCOMPARE(seen.Title, kTitle);
      QCOMPARE(seen.Icon, QMessageBox::Critical);
      QVERIFY(linkServedDuringTheBox);
    }
    const std::string log = GbkToUtf8(ReadFileBytes(log_->FileName));
    // Holds for both rows: StartXmlListener writes this line before StartServer gets to the box.
    QVERIFY(log.find(" 门锁接口监听服务器启动失败:") != std::string::npos);
    QCOMPARE(form.Release(), 0);
    MainForm = nullptr;
  }

  void closingNeedsTheAdministratorPassword() {
    TMainForm form;
    MainForm = &form;
    form.show();
    // A cancelled prompt makes FormCloseQuery answer false, and closeEvent then ignores the event,
    // so the window stays open and the listener goes on serving.
    AnswerPrompt(nullptr);
    form.close();
    QVERIFY(form.isVisible());
    QVERIFY(form.TCPServer->IsActive());

    TSeenMessage wrong;
    ActOnNextModal<TCheckPasswordForm>([&wrong](TCheckPasswordForm* prompt) {
      prompt->edtPswd->setText("admin");
      // The message box opens inside the click on OK below, so its answer must be armed before
      // that click, from within the handler of the prompt.
      AnswerNextMessageBox(&wrong);
      QTest::mouseClick(prompt->btnOK, Qt::LeftButton);
      QVERIFY(prompt->isVisible());  // stays open after the message
      QCOMPARE(prompt->edtPswd->text(), QStringLiteral("admin"));
      QTest::mouseClick(prompt->btnCancel, Qt::LeftButton);
    });
    form.ExitAction->trigger();
    QVERIFY(form.isVisible());
    QCOMPARE(wrong.Text, QStringLiteral("密码错误 ！"));
    QCOMPARE(wrong.Title, QStringLiteral("提示"));
    QCOMPARE(wrong.Icon, QMessageBox::Critical);

    // Blanks and tabs around the entry do not count, so this is accepted as "Admin".
    AnswerPrompt("  Admin\t");
    form.close();
    QVERIFY(!form.isVisible());
    MainForm = nullptr;
  }

  void noPasswordSetRefusesUntilOneIsStoredInTheFile() {
    const std::string file = (*dir_ / "none.ini").string();
    TSysOption fresh(file);
    fresh.Load();
    // Replaces the options made by init for this test only and is put back at the end. `fresh` is
    // declared before the window and so outlives the window's listener.
    SystemOptions = &fresh;
    TMainForm form;
    MainForm = &form;
    form.show();
    TSeenMessage refusedEmpty;
    ActOnNextModal<TCheckPasswordForm>([&refusedEmpty](TCheckPasswordForm* prompt) {
      // Having no password is not the same as having an empty one: an empty entry is refused too.
      prompt->edtPswd->setText("");
      AnswerNextMessageBox(&refusedEmpty);
      QTest::mouseClick(prompt->btnOK, Qt::LeftButton);
      prompt->reject();
    });
    form.close();
    QVERIFY(form.isVisible());
    QCOMPARE(refusedEmpty.Text, QStringLiteral("密码错误 ！"));

    // The same prompt refuses, then accepts once vesk-set-password has stored
    // a password while the program runs.
    TSeenMessage refused;
    TSeenMessage refusedAgain;
    bool stored = false;
    ActOnNextModal<TCheckPasswordForm>([&](TCheckPasswordForm* prompt) {
      prompt->edtPswd->setText("Desk 1");
      AnswerNextMessageBox(&refused);
      QTest::mouseClick(prompt->btnOK, Qt::LeftButton);
      // Writes the password to the file without going through `fresh`. The second click then
      // succeeds in the same open prompt, so the check has to take notice of a password stored
      // after Load.
      stored = StoreAdministratorPassword(file, "Desk 1").IsOk();
      AnswerNextMessageBox(&refusedAgain, 300);
      QTest::mouseClick(prompt->btnOK, Qt::LeftButton);
      // An accepted password closes the prompt by itself. Rejecting it here matters only when the
      // entry was refused again, since form.close() would otherwise wait in the prompt for good.
      if (prompt->isVisible()) prompt->reject();
    });
    form.close();
    QVERIFY(stored);
    QCOMPARE(refused.Text, QStringLiteral("密码错误 ！"));
    QTest::qWait(400);  // the answerer for a box that must not come has given up
    QVERIFY(!refusedAgain.Shown);
    QVERIFY(!form.isVisible());
    SystemOptions = options_.get();
    MainForm = nullptr;
  }

  void optionsActionAsksFirst() {
    TMainForm form;
    MainForm = &form;
    AnswerPrompt(nullptr);
    // The action runs its handler directly and the prompt is modal, so by the time trigger()
    // returns the answer has been given and the count is final.
    form.OptionAction->trigger();
    QCOMPARE(device_.showOption, 0);
    AnswerPrompt("Admin");
    form.OptionAction->trigger();
    QCOMPARE(device_.showOption, 1);
    Doorlock = nullptr;
    // The prompt still comes without a device, because OptionActionExecute checks the password
    // before it looks at Doorlock.
    AnswerPrompt("Admin");
    form.OptionAction->trigger();  // no device: nothing more happens
    QCOMPARE(device_.showOption, 1);
    MainForm = nullptr;
  }

  void issueRecordActionAsksFirstAndOpensTheRecords() {
    TDoorlockRecordManager store(*dir_ / "Client.db", log_.get());
    store.AddIssueCardRecord("R1", "3320614027540", "01020305", 1, 0, 0, 0, false, "张三",
                             IncMinute(ProcessClock().Now(), -1));
    DoorlockRecordManager = &store;
    TMainForm form;
    MainForm = &form;
    // Watches for the window through every step: the action is modal, so a
    // step that opened it would not return before the watch closed it.
    int opened = 0;
    QString firstGuest;
    // This one watch stays armed through all three steps, next to the password answers. Each
    // answer is bound to a window class, so the watch for the records and those for the prompt do
    // not take each other's window.
    ActOnNextModal<TIssueRecordForm>(
        [&](TIssueRecordForm* w) {
          ++opened;
          // item() gives null for a row that does not exist, so the row count is checked first; an
          // empty name then fails the comparison below and does not crash.
          firstGuest = w->RecordGrid->rowCount() > 0 ? w->RecordGrid->item(0, 4)->text() : "";
          w->reject();
        },
        30000);
    AnswerPrompt(nullptr);
    form.IssueRecordAction->trigger();
    QCOMPARE(opened, 0);
    TSeenMessage wrong;
    ActOnNextModal<TCheckPasswordForm>([&wrong](TCheckPasswordForm* prompt) {
      prompt->edtPswd->setText("admin");
      AnswerNextMessageBox(&wrong);
      QTest::mouseClick(prompt->btnOK, Qt::LeftButton);
      prompt->reject();
    });
    form.IssueRecordAction->trigger();
    QCOMPARE(wrong.Text, QStringLiteral("密码错误 ！"));
    QCOMPARE(opened, 0);
    AnswerPrompt("Admin");
    form.IssueRecordAction->trigger();
    QCOMPARE(opened, 1);
    QCOMPARE(firstGuest, QStringLiteral("张三"));
    // `store` is local to this test, so the global must let go of it here.
    DoorlockRecordManager = nullptr;
    MainForm = nullptr;
  }

  void testActionOpensTheTestWindowWithoutPassword() {
    TMainForm form;
    MainForm = &form;
    bool opened = false;
    // No password answer is armed, so `opened` becomes true only if the test window comes up
    // without a prompt before it.
    ActOnNextModal<TDoorlockTestForm>([&opened](TDoorlockTestForm* w) {
      opened = true;
      w->reject();
    });
    form.TestAction->trigger();
    QVERIFY(opened);
    MainForm = nullptr;
  }

  // The operator closes and reopens the encoder port in the test window: the
  // sampler carries each change into the desk state within a few of its
  // turns, and the status port's /health and /metrics follow it.
  void theStatusPortFollowsThePortClosedAndReopenedInTheTestWindow() {
    // The fake encoder is shared by the whole program; resetting it makes the call counts at the
    // end belong to this test alone.
    FakeEncoder().Reset();
    TOption encoderOptions(OptionFile());
    encoderOptions.Load();
    TVeskDoorLock encoder(encoderOptions, *log_);
    QVERIFY(encoder.OpenPort());
    Doorlock = &encoder;
    TDeskState desk;
    // `desk` and the other parts are declared before the window, so they are destroyed after it
    // and the window can still report while it stops.
    DeskState = &desk;  // the main window reports its listener here
    TStatusMetrics metrics(&desk, "test");
    TStatusPortOption option;
    option.Port = 0;  // any free port on 127.0.0.1
    TStatusPort statusPort(option, TStatusPortSources{.Desk = &desk,
                                                      .Metrics = &metrics,
                                                      .Access = nullptr,
                                                      .Started = ProcessClock().Now(),
                                                      .HasEncoder = true,
                                                      .StoreUsed = false,
                                                      .FiasConfigured = false,
                                                      .KeepAliveMinutes = 0});
    QVERIFY(statusPort.Start().IsOk());
    const uint16_t port = statusPort.Port();
    // Holds pointers to the encoder and the desk state and is declared after both, so it is gone
    // before either of them.
    TEncoderPortSampler sampler(&encoder, &desk);
    sampler.Start(std::chrono::milliseconds(20));
    // A few dozen sampler turns: a change not shown by then was never reported.
    constexpr int kWaitMs = 3000;

    TMainForm form;
    MainForm = &form;
    QTRY_COMPARE_WITH_TIMEOUT(GetStatusPage(port, "/health").Code, 200L, kWaitMs);
    QVERIFY(ShowsPortGauge(GetStatusPage(port, "/metrics").Body, 1));

    // A failed check inside the handler leaves only the handler, not the test. This flag is set on
    // the handler's last line and so tells the test that every step in between was reached and
    // passed.
    bool followed = false;
    ActOnNextModal<TDoorlockTestForm>([&](TDoorlockTestForm* w) {
      // Closes the window on every way out of the handler. Without it, a failed check would return
      // early and leave trigger() waiting in the modal window.
      const auto closeWindow = qScopeGuard([w] { w->reject(); });
      QTest::mouseClick(w->ClosePortBtn, Qt::LeftButton);
      QTRY_COMPARE_WITH_TIMEOUT(GetStatusPage(port, "/health").Code, 503L, kWaitMs);
      const TStatusPage degraded = GetStatusPage(port, "/health");
      QVERIFY2(degraded.Body.find(R"("status":"degraded")") != std::string::npos,
               degraded.Body.c_str());
      // The closed port must be the only reason given; any second one would mean that the listener
      // or another part is reported as failing too.
      QCOMPARE(HealthReasons(degraded.Body), QStringList({QStringLiteral("编码器串口未打开")}));
      QVERIFY(ShowsPortGauge(GetStatusPage(port, "/metrics").Body, 0));

      QTest::mouseClick(w->OpenPortBtn, Qt::LeftButton);
      QTRY_COMPARE_WITH_TIMEOUT(GetStatusPage(port, "/health").Code, 200L, kWaitMs);
      QVERIFY(GetStatusPage(port, "/health").Body.find(R"("status":"ok")") != std::string::npos);
      QVERIFY(ShowsPortGauge(GetStatusPage(port, "/metrics").Body, 1));
      followed = true;
    });
    form.TestAction->trigger();
    QVERIFY(followed);
    // One close comes from the click on the close button. The two entries in Selecoms() come from
    // OpenPort at the start of the test and from the click on the open button.
    QCOMPARE(FakeEncoder().CloseCalls(), 1);
    QCOMPARE(FakeEncoder().Selecoms().size(), size_t{2});
    MainForm = nullptr;
  }

  void changePassword() {
    TMainForm form;
    MainForm = &form;
    // Two different entries: message, window stays, old password in force.
    TSeenMessage mismatch;
    ActOnNextModal<TChangePasswordForm>([&mismatch](TChangePasswordForm* w) {
      w->edtPswd->setText("new one");
      // Differs from the first entry only in the capital N, so the comparison must respect case.
      w->edtConfirmPswd->setText("New one");
      AnswerNextMessageBox(&mismatch);
      QTest::mouseClick(w->btnOK, Qt::LeftButton);
      QVERIFY(w->isVisible());
      SaveScreenshot(w, "change-password.png");
      w->reject();
    });
    AnswerPrompt("Admin");
    form.ChangePasswordAction->trigger();
    QCOMPARE(mismatch.Text, QStringLiteral("您两次输入的密码不一致，请重新输入！"));
    QCOMPARE(mismatch.Icon, QMessageBox::Critical);
    QVERIFY(SystemOptions->VerifyPassword("Admin"));

    TSeenMessage done;
    ActOnNextModal<TChangePasswordForm>([&done](TChangePasswordForm* w) {
      // Blanks around an entry are dropped before the two are compared, so these count as equal
      // and "next" becomes the password.
      w->edtPswd->setText(" next ");
      w->edtConfirmPswd->setText("next");
      AnswerNextMessageBox(&done);
      QTest::mouseClick(w->btnOK, Qt::LeftButton);
    });
    AnswerPrompt("Admin");
    form.ChangePasswordAction->trigger();
    QCOMPARE(done.Text, QStringLiteral("管理员密码更改成功！"));
    QCOMPARE(done.Title, QStringLiteral("提示"));
    QCOMPARE(done.Icon, QMessageBox::Information);
    // A second options object read from the file shows that the change was saved and not just kept
    // in memory.
    TSysOption reloaded(OptionFile());
    reloaded.Load();
    QVERIFY(reloaded.VerifyPassword("next"));
    QVERIFY(!reloaded.VerifyPassword("Admin"));

    // Cancelling the prompt opens nothing.
    bool opened = false;
    // This window must not appear, so the watch gives up after 300 ms and the 400 ms wait below
    // lets it run out before `opened` is checked.
    ActOnNextModal<TChangePasswordForm>(
        [&opened](TChangePasswordForm* w) {
          opened = true;
          w->reject();
        },
        300);
    AnswerPrompt(nullptr);
    form.ChangePasswordAction->trigger();
    QTest::qWait(400);
    QVERIFY(!opened);
    MainForm = nullptr;
  }

  void changePasswordSaveFailureKeepsTheWindowOpen() {
    TMainForm form;
    MainForm = &form;
    // Makes the save fail after init has written the file. The folder stays writable, so cleanup
    // can still remove it.
    chmod(OptionFile().c_str(), 0444);
    TSeenMessage error;
    ActOnNextModal<TChangePasswordForm>([&error](TChangePasswordForm* w) {
      w->edtPswd->setText("x");
      w->edtConfirmPswd->setText("x");
      AnswerNextMessageBox(&error);
      QTest::mouseClick(w->btnOK, Qt::LeftButton);
      QVERIFY(w->isVisible());
      w->reject();
    });
    AnswerPrompt("Admin");
    form.ChangePasswordAction->trigger();
    QCOMPARE(error.Text,
             QStringLiteral("Unable to write to ") + QString::fromStdString(OptionFile()));
    QCOMPARE(error.Title, kTitle);
    QCOMPARE(error.Icon, QMessageBox::Critical);
    QVERIFY(SystemOptions->VerifyPassword("x"));  // in force for the rest of the run
    MainForm = nullptr;
  }

  void passwordWindowsLayout() {
    TMainForm form;
    MainForm = &form;
    TCheckPasswordForm prompt(&form);
    QCOMPARE(prompt.windowTitle(), QStringLiteral("请输入管理员密码"));
    QCOMPARE(prompt.size(), QSize(306, 140));
    QCOMPARE(prompt.Label1->text(), QStringLiteral("密码："));
    QCOMPARE(prompt.btnOK->text(), QStringLiteral("确定"));
    QCOMPARE(prompt.btnCancel->text(), QStringLiteral("取消"));
    // As the default button, OK is what the Enter key presses while the cursor is in the password
    // field.
    QVERIFY(prompt.btnOK->isDefault());
    QCOMPARE(prompt.edtPswd->echoMode(), QLineEdit::Password);
    // Shown with show() and not run as a modal window, so the test goes on and no answer needs to
    // be armed.
    prompt.show();
    prompt.edtPswd->setText("secret");
    SaveScreenshot(&prompt, "password-prompt.png");
    TChangePasswordForm change(&form);
    QCOMPARE(change.windowTitle(), QStringLiteral("更改管理员密码"));
    QCOMPARE(change.size(), QSize(346, 163));
    QCOMPARE(change.Label1->text(), QStringLiteral("新密码："));
    QCOMPARE(change.Label2->text(), QStringLiteral("新密码确认："));
    QCOMPARE(change.nextInFocusChain()->objectName().isEmpty(), false);
    MainForm = nullptr;
  }

  void aboutWindow() {
    TAboutForm about;
    QCOMPARE(about.windowTitle(), QStringLiteral("关于 青禾Tavo门锁接口"));
    QCOMPARE(about.lblAppTitle->text(), kTitle);
    QCOMPARE(about.lblVersion->text(), QStringLiteral("版本 1.0.0.0"));
    QCOMPARE(about.btnOK->text(), QStringLiteral("确定(&O)"));
    QCOMPARE(about.size(), QSize(413, 262));
    QVERIFY(!about.mmo->isEnabled());
    QVERIFY(about.mmo->toPlainText().isEmpty());
    about.show();
    SaveScreenshot(&about, "about.png");
    QTest::mouseClick(about.btnOK, Qt::LeftButton);
    QVERIFY(!about.isVisible());
  }

  void signalCloseDismissesOpenPrompts() {
    TMainForm form;
    MainForm = &form;
    form.show();
    bool promptSeen = false;
    ActOnNextModal<TCheckPasswordForm>([&](TCheckPasswordForm*) {
      promptSeen = true;
      // Returns at once: it sets the flag that skips the password and starts a timer, whose first
      // step then rejects this prompt.
      form.CloseBySignal();  // SIGTERM arrives while the prompt is open
    });
    form.close();
    QVERIFY(promptSeen);
    // The first close() is still refused, because its FormCloseQuery had already gone on to ask
    // for the password and got a cancelled prompt. A later turn of the 50 ms timer finds no modal
    // window and calls close() again, and this time the flag lets it through.
    QTRY_VERIFY(!form.isVisible());
    MainForm = nullptr;
  }

  void aConnectionStuckInAJobIsLeftBehindWithTheTimeoutBox() {
    {
      std::scoped_lock lock(device_.mu);
      // Set before the client connects, so that its read is sure to get stuck. `inside` is cleared
      // so that the wait further down sees this read and no earlier one.
      device_.hold = true;
      device_.inside = false;
    }
    auto form = std::make_unique<TMainForm>();
    const uint16_t port = form->TCPServer->Port();
    std::thread client([port] {
      const int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(port);
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        const char request[] = "<DoorRequest type=\"ReadCard\"/>";
        (void)!::send(fd, request, sizeof request, 0);  // with its NUL
        char buf[256];
        // Reads until the connection ends, so the client thread finishes only after the server has
        // closed its side.
        while (::recv(fd, buf, sizeof buf, 0) > 0) {
        }
      }
      ::close(fd);
    });
    {
      // Stopping before the job has reached the device could end the connection in time and leave
      // no thread behind, so the test first waits until the read is inside.
      std::unique_lock lock(device_.mu);
      QVERIFY(device_.changed.wait_for(lock, std::chrono::seconds(10),
                                       [this] { return device_.inside; }));
    }
    TSeenMessage seen;
    // The box comes only after Release has waited its 5 seconds for the thread, so the watch has
    // to last well beyond that; 15 seconds leaves 10 to spare.
    AnswerNextMessageBox(&seen, 15000);
    QCOMPARE(form->Release(), 1);  // waits its 5 s, then leaves the thread behind
    QCOMPARE(seen.Text, QStringLiteral("Terminate Thread Timeout"));
    QCOMPARE(seen.Title, kTitle);
    QCOMPARE(seen.Icon, QMessageBox::Critical);
    QVERIFY(form->InfoMemo->toPlainText().endsWith(QStringLiteral("接口监听服务器已经停止。")));
    {
      std::scoped_lock lock(device_.mu);
      device_.hold = false;
    }
    // Wakes the stuck read, which now finds `hold` cleared and returns, so the job and its
    // connection can end.
    device_.changed.notify_all();
    client.join();
    // The thread left behind still finishes its job (and logs) before the
    // test's log and options go away.
    QTRY_COMPARE(form->TCPServer->ConnectionThreads(), 0);
    form.reset();
    MainForm = nullptr;
  }

  void linesFromOtherThreadsReachTheMemoOnTheUiThread() {
    TMainForm form;
    MainForm = &form;
    std::thread worker([&form] { form.AppendInfoLine("from a connection thread"); });
    // Joining before the check cannot block: AppendInfoLine only queues the line from a foreign
    // thread and does not wait for the UI thread. The event loop inside QTRY_VERIFY then delivers
    // it.
    worker.join();
    QTRY_VERIFY(form.InfoMemo->toPlainText().endsWith("from a connection thread"));
    MainForm = nullptr;
  }
};

// Makes the QApplication that the windows need and runs all the slots. The moc file is included
// after it because a Q_OBJECT class declared in a .cpp file needs its generated code in the same
// file.
QTEST_MAIN(MainFormTest)
#include "MainFormUnitTest.moc"
