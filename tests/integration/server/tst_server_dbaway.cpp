// The signalling server while its registrar database goes away and comes
// back: requests are refused while it is away, the running endpoint and its
// registrations stay, and the server does not start over when it is back.
// The test runs a private Firebird server of its own, which it stops and
// starts again on the same port.
#include <QtTest>

#include "privatefirebird.h"
#include "tests/unit/endpoint/sipphone.h"

using namespace ServerTest;

class TstServerDbAway : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void databaseAwayAndBack();

private:
    bool request(const QString& user, int code, const QString& reason, QString* report);

    PrivateFirebird mFb{QStringLiteral("srvdbaway")};
    SystemRig mRig;
    Sipp mSipp;
};

void TstServerDbAway::initTestCase()
{
    QString err;
    if (!mSipp.init(&err))
        QSKIP(qPrintable(err));
    QVERIFY2(mFb.setUp(&mRig, QStringLiteral("dbaway"), {accountSql(1001), accountSql(1002)}, &err), qPrintable(err));
}

void TstServerDbAway::cleanupTestCase()
{
    mFb.tearDown(&mRig);
}

bool TstServerDbAway::request(const QString& user, int code, const QString& reason, QString* report)
{
    return mSipp.run(QStringLiteral("request_refused.xml.in"),
                     {{"USER", user},
                      {"METHOD", QStringLiteral("REGISTER")},
                      {"CALLID", newCallId(QStringLiteral("away-"))},
                      {"CODE", QString::number(code)},
                      {"REASON", reason},
                      {"ACK", QString()}},
                     mRig.sipPort, user, nullptr, report);
}

void TstServerDbAway::databaseAwayAndBack()
{
    QString report;
    QVERIFY2(registration(&mSipp, mRig.sipPort, QStringLiteral("1001"), &report), qPrintable(report));
    // A second registration of 1001, ended below while the database is away.
    SipPhone phone;
    const QByteArray shortCid = newCallId(QStringLiteral("short-")).toLatin1();
    phone.send(phone.registerRequest("1001", shortCid, 1, "sr1", mRig.sipPort), mRig.sipPort);
    QVERIFY(phone.waitFor(2));
    QCOMPARE(phone.codes().at(1), 401);
    const QByteArray uri = "sip:127.0.0.1:" + QByteArray::number(mRig.sipPort);
    phone.send(phone.registerRequest("1001", shortCid, 2, "sr2", mRig.sipPort, 300,
                                     SipPhone::authorization(phone.at(1).get(), "1001", "pw1001", "REGISTER", uri)),
               mRig.sipPort);
    QVERIFY(QTest::qWaitFor([&] { return phone.waitFor(3, 0) && phone.codes().contains(200); }, 5000));
    phone.settle(100);
    phone.clear();
    QVERIFY(QTest::qWaitFor([&] { return mRig.activeRows(QString::fromLatin1(shortCid)) == 1; }, 5000));
    const int port = mRig.fb.port();
    mRig.db->close();
    QString out;
    QVERIFY2(mFb.stop(&out), qPrintable(out));

    // The first request finds the database gone: a server fault, not a
    // verdict on the account.
    QVERIFY2(request(QStringLiteral("1002"), 500, QStringLiteral("Server Internal Error"), &report),
             qPrintable(report));
    QVERIFY(mRig.server->waitFor(QStringLiteral("DB Status changed -> [disconnected]"), 10000, 2));
    // From then on the engine refuses at once, and asks for a retry.
    QVERIFY2(request(QStringLiteral("1002"), 503, QStringLiteral("SBC server can not process REGISTER request"),
                     &report),
             qPrintable(report));
    // A registration ends while the database is away: its row is ended
    // once the database is back.
    phone.send(phone.registerRequest("1001", shortCid, 3, "sr3", mRig.sipPort, 0), mRig.sipPort);
    QVERIFY(phone.waitFor(1));
    QCOMPARE(phone.codes().at(0), 200);

    QVERIFY2(mFb.start(&out, port), qPrintable(out));
    QVERIFY2(mRig.server->waitFor(QStringLiteral("DB Status changed -> [connected]"), 15000, 2),
             qPrintable(mRig.server->dump()));
    // The registration that ended meanwhile leaves no live row: the engine
    // sends that end once it has taken the database back, which it does a
    // moment after the line above (on a busy machine, long enough for a
    // request sent at once to be refused still).
    QVERIFY(mRig.db->open(mRig.fb, mRig.file));
    QVERIFY2(QTest::qWaitFor([&] { return mRig.activeRows(QString::fromLatin1(shortCid)) == 0; }, 10000),
             qPrintable(mRig.server->dump()));
    QVERIFY2(registration(&mSipp, mRig.sipPort, QStringLiteral("1002"), &report), qPrintable(report + mRig.server->dump()));

    // The endpoint kept running: the database was told of the start once,
    // and the registration made before the outage is still there.
    QCOMPARE(mRig.server->count(QStringLiteral("INFORM DB about START SBC")), 1);
    QCOMPARE(mRig.server->count(QStringLiteral("signalling endpont")), 1);
    QVERIFY(QTest::qWaitFor(
        [&] {
            return mRig.db->value(QStringLiteral("select count(*) from TB_ACTIVE_SESSIONS where ASTATUS = 2")).toInt()
                   == 2;
        },
        5000));
}

QTEST_GUILESS_MAIN(TstServerDbAway)
#include "tst_server_dbaway.moc"
