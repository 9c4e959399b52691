// The window kit's handler guard on the offscreen platform: what escapes a
// handler is shown in a critical box titled with the application title, as
// plain text, and the handler's caller goes on.
#include <QPushButton>
#include <QWidget>
#include <QtTest>
#include <stdexcept>

#include "gui/ControlUnit.h"
#include "gui/EventGuardUnit.h"
#include "gui/MessageBoxUnit.h"
#include "gui/testing/ModalAnswerUnit.h"

class TEventGuardTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() { SetApplicationTitle(QStringLiteral("青禾Tavo门锁接口")); }

  void AnEscapingErrorIsShownAndTheCallerGoesOn_data() {
    QTest::addColumn<int>("thrown");
    QTest::addColumn<QString>("text");
    QTest::newRow("std::exception, markup shown as typed") << 0 << QStringLiteral("<b>COM9</b>");
    QTest::newRow("anything else") << 1 << QStringLiteral("Unknown error");
  }
  void AnEscapingErrorIsShownAndTheCallerGoesOn() {
    QFETCH(int, thrown);
    QFETCH(QString, text);
    QWidget window;
    // A handler connected to a control made by the kit, as every window does.
    QPushButton* button = MakeControl<QPushButton>(&window, "Button1", {8, 8, 75, 25});
    QCOMPARE(window.findChild<QPushButton*>("Button1"), button);
    int ran = 0;
    QObject::connect(button, &QPushButton::clicked, &window, [&] {
      GuardHandler(&window, [&] {
        ++ran;
        if (thrown == 0) throw std::runtime_error("<b>COM9</b>");
        throw 42;
      });
    });
    TSeenMessage seen;
    AnswerNextMessageBox(&seen);
    QTest::mouseClick(button, Qt::LeftButton);
    QCOMPARE(ran, 1);
    QVERIFY(seen.Shown);
    QCOMPARE(seen.Title, QStringLiteral("青禾Tavo门锁接口"));
    QCOMPARE(seen.Text, text);
    QCOMPARE(seen.Icon, QMessageBox::Critical);
    QCOMPARE(seen.Format, Qt::PlainText);
  }

  void AHandlerThatSucceedsShowsNothing() {
    TSeenMessage seen;
    AnswerNextMessageBox(&seen, 300);
    bool ran = false;
    GuardHandler(nullptr, [&] { ran = true; });
    QTest::qWait(400);  // the answerer has given up
    QVERIFY(ran);
    QVERIFY(!seen.Shown);
  }
};

QTEST_MAIN(TEventGuardTest)
#include "EventGuardUnitTest.moc"
