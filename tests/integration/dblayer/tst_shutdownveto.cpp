// The Firebird client library takes SIGINT and SIGTERM over at the first
// attach and, without a veto, shuts itself down on either, closing every
// connection; it calls the program's own handler afterwards. With the veto
// registered by the connection object the connection survives an interrupt,
// and the connection object gives SIGTERM, which the program leaves alone,
// its default action back.
#include <signal.h>

#include <QtTest>

#include "Sbc/zln-sbc-db/database/cregistrardatabase.h"
#include "tests/fixtures/fbtestenv.h"
#include "tests/integration/dblayer/dblayertestdb.h"

namespace {
volatile sig_atomic_t gInterrupts = 0;
void onInterrupt(int)
{
    gInterrupts = gInterrupts + 1;
}
} // namespace

class TestShutdownVeto : public QObject
{
    Q_OBJECT
private slots:
    void connectionSurvivesSigint();
};

void TestShutdownVeto::connectionSurvivesSigint()
{
    SbcTest::FbTestEnv fb = SbcTest::FbTestEnv::load();
    QVERIFY2(fb.isValid(), qPrintable(fb.error()));
    const QString file = fb.databasePath("veto");
    QFile::remove(file);
    QString err;
    QVERIFY2(DbLayerTest::createTestDatabase(fb, fb.host() + ":" + file, &err),
             qPrintable(err));

    // As the program does in application mode: its own handler for SIGINT
    // first, SIGTERM at its default action (the test framework's handler goes).
    struct sigaction sa = {};
    sa.sa_handler = onInterrupt;
    sigemptyset(&sa.sa_mask);
    QCOMPARE(sigaction(SIGINT, &sa, nullptr), 0);
    QVERIFY(signal(SIGTERM, SIG_DFL) != SIG_ERR);

    CRegistrarDatabase db(fb.host(), file, fb.user(), fb.password());
    QVERIFY2(db.open(), qPrintable(db.lastError().text()));
    // SIGTERM, which the program leaves alone, keeps its default action.
    struct sigaction term = {};
    QCOMPARE(sigaction(SIGTERM, nullptr, &term), 0);
    QVERIFY(!(term.sa_flags & SA_SIGINFO));
    QVERIFY(term.sa_handler == SIG_DFL);
    bool ok = false;
    PSDBDataAnswer answer = nullptr;
    db.ExecuteSqlQuery("select * from P_ROWS(?)", {1}, ok, answer);
    delete answer;
    QVERIFY(ok);

    QCOMPARE(::raise(SIGINT), 0);
    QTRY_VERIFY(gInterrupts > 0); // the program's own handler still hears it

    db.ExecuteSqlQuery("select * from P_ROWS(?)", {1}, ok, answer);
    QScopedPointer<SDBDataAnswer> owned(answer);
    QVERIFY2(ok, qPrintable(db.lastQueryError()));
    QCOMPARE(answer->rowCount(), 2);
    QCOMPARE(db.getStatus(), dsNormal);
    db.close();
    QFile::remove(file);
}

QTEST_GUILESS_MAIN(TestShutdownVeto)
#include "tst_shutdownveto.moc"
