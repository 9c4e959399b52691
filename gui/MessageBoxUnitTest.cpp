// Message boxes on the offscreen platform with and without a sink: where a
// sink is set nothing waits for an OK, and each box reaches the sink once.
#include <QMessageBox>
#include <QtTest>

#include "gui/MessageBoxUnit.h"
#include "gui/testing/ModalAnswerUnit.h"

class TMessageBoxTest : public QObject {
  Q_OBJECT

 private slots:
  // The sink is process-wide and the one set below refers to a local list of its row, so it has to
  // go before that list's address can be used again. Qt Test runs cleanup() after each data row,
  // failed ones included.
  void cleanup() { SetMessageSink({}); }

  void EachBoxIsShownOrHandedToTheSink_data() {
    QTest::addColumn<bool>("logged");  // ShowLoggedMessage, else ShowMessage
    QTest::addColumn<bool>("withSink");
    QTest::addColumn<bool>("shown");
    // The calls the sink should receive, each as title and text joined by '|'; an empty list means
    // it is not called.
    QTest::addColumn<QStringList>("sunk");
    const QStringList none;
    const QStringList once{QStringLiteral("青禾Tavo门锁接口|<b>COM9</b>")};
    QTest::newRow("a box, no sink: shown") << false << false << true << none;
    QTest::newRow("a box, a sink: handed over") << false << true << false << once;
    QTest::newRow("logged, no sink: shown") << true << false << true << none;
    QTest::newRow("logged, a sink: in the log already") << true << true << false << none;
  }
  void EachBoxIsShownOrHandedToTheSink() {
    QFETCH(bool, logged);
    QFETCH(bool, withSink);
    QFETCH(bool, shown);
    QFETCH(QStringList, sunk);
    QStringList seenBySink;
    if (withSink) {
      SetMessageSink([&seenBySink](const QString& title, const QString& text) {
        seenBySink << title + QLatin1Char('|') + text;
      });
    }
    TSeenMessage seen;
    // Where no box is expected the answerer gives up after 300 ms, and the 400 ms wait below
    // outlasts it, so its timer is not left polling with a pointer to this row's `seen` when the
    // next row starts.
    AnswerNextMessageBox(&seen, shown ? 5000 : 300);
    const QString title = QStringLiteral("青禾Tavo门锁接口");
    const QString text = QStringLiteral("<b>COM9</b>");
    if (logged) {
      ShowLoggedMessage(nullptr, title, text, TMessageIcon::kCritical);
    } else {
      ShowMessage(nullptr, title, text, TMessageIcon::kCritical);
    }
    if (!shown) QTest::qWait(400);  // the answerer has given up
    QCOMPARE(seen.Shown, shown);
    if (shown) {
      QCOMPARE(seen.Title, title);
      QCOMPARE(seen.Text, text);
      QCOMPARE(seen.Icon, QMessageBox::Critical);
      QCOMPARE(seen.Format, Qt::PlainText);
    }
    QCOMPARE(seenBySink, sunk);
  }
};

QTEST_MAIN(TMessageBoxTest)
#include "MessageBoxUnitTest.moc"
