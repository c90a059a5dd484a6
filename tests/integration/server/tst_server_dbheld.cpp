// The signalling server while its registrar database is held (its Firebird
// server stopped with SIGSTOP, as a disk stall or a long sweep would hold
// it): requests that need no database are answered at once, a REGISTER
// waits, a call cancelled during its lookup is answered at once and leaves
// no session row behind (the row made for it meanwhile is archived as the
// call ended), and everything goes on when the database answers again. While the database is held longer than a new request can wait,
// new requests are refused (503 with Retry-After) within that bound, and the
// statements that must reach the database (a registration's end) are kept
// and run once it answers. The test runs a private Firebird server of its own.
#include <csignal>

#include <QElapsedTimer>
#include <QtTest>

#include "Sbc/utils/db/registrar-database/cregistrardbproducerbase.h"
#include "privatefirebird.h"
#include "tests/unit/endpoint/sipphone.h"

using namespace ServerTest;

class TstServerDbHeld : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void heldDatabase();
    void newRequestsRefusedWhileHeld();

private:

    PrivateFirebird mFb{QStringLiteral("srvdbheld")};
    SystemRig mRig;
    Sipp mSipp;
};

void TstServerDbHeld::initTestCase()
{
    QString err;
    if (!mSipp.init(&err))
        QSKIP(qPrintable(err));
    // 1001 may have one call at a time: a session row left behind would
    // refuse its next call.
    QVERIFY2(mFb.setUp(&mRig, QStringLiteral("dbheld"), {accountSql(1001, 1), accountSql(1002, 0), accountSql(1003, 0)}, &err),
             qPrintable(err));
}

void TstServerDbHeld::cleanupTestCase()
{
    if (mFb.isHeld())
        mFb.hold(false);
    mFb.tearDown(&mRig);
}

void TstServerDbHeld::heldDatabase()
{
    const quint16 port = mRig.sipPort;
    QString report;
    QVERIFY2(registration(&mSipp, mRig.sipPort, QStringLiteral("1002"), &report), qPrintable(report));
    // A call of 1002, challenged while the database answers.
    SipPhone authCalling;
    const QByteArray authCid = newCallId(QStringLiteral("held-auth-")).toLatin1();
    authCalling.send(authCalling.request("INVITE", "1002", authCid, 1, "ha1", port), port);
    QVERIFY(authCalling.waitFor(2));
    QCOMPARE(authCalling.codes(), (QList<int>{100, 401}));
    authCalling.send(authCalling.request("ACK", "1002", authCid, 1, "ha1", port), port);
    // The test's own connection would be held too.
    mRig.db->close();
    QVERIFY(mFb.hold(true));

    // A REGISTER whose statement now waits for the database.
    SipPhone registering;
    const QByteArray regCid = newCallId(QStringLiteral("held-reg-")).toLatin1();
    registering.send(registering.registerRequest("1001", regCid, 1, "hr1", port), port);
    QVERIFY(registering.waitFor(1));
    QCOMPARE(registering.codes(), QList<int>{100});

    // Requests that need no database are answered at once meanwhile.
    SipPhone pinging;
    for (int i = 0; i < 5; ++i) {
        QElapsedTimer clock;
        clock.start();
        pinging.send(pinging.request("OPTIONS", "1002", "held-opt-" + QByteArray::number(i), 1,
                                     "ho" + QByteArray::number(i), port),
                     port);
        QVERIFY2(pinging.waitFor(i + 1, 2000), "OPTIONS not answered while the database is held");
        QVERIFY2(clock.elapsed() < 500, qPrintable(QStringLiteral("OPTIONS answered after %1 ms").arg(clock.elapsed())));
        QCOMPARE(pinging.codes().at(i), 200);
    }

    // A call cancelled while its admission waits: 200 and 487 at once.
    SipPhone calling;
    const QByteArray callCid = newCallId(QStringLiteral("held-inv-")).toLatin1();
    calling.send(calling.request("INVITE", "1001", callCid, 1, "hi1", port), port);
    QVERIFY(calling.waitFor(1));
    QCOMPARE(calling.codes(), QList<int>{100});
    QElapsedTimer cancelClock;
    cancelClock.start();
    calling.send(calling.request("CANCEL", "1001", callCid, 1, "hi1", port), port);
    QVERIFY2(calling.waitFor(3, 2000), "CANCEL not answered while the database is held");
    QVERIFY(cancelClock.elapsed() < 1000);
    QCOMPARE(calling.codes(), (QList<int>{100, 200, 487}));
    calling.send(calling.request("ACK", "1001", callCid, 1, "hi1", port), port);

    // The same for the call's INVITE with credentials, whose admission
    // waits: 100 at once, then 200 and 487 for its CANCEL.
    QElapsedTimer authClock;
    authClock.start();
    const QByteArray credentials = SipPhone::authorization(authCalling.at(1).get(), "1002", "pw1002", "INVITE",
                                                           SipPhone::serverUri(port));
    authCalling.send(authCalling.request("INVITE", "1002", authCid, 2, "ha2", port, -1, credentials), port);
    QVERIFY2(authCalling.waitFor(3, 2000), "INVITE with credentials not answered while the database is held");
    QVERIFY(authClock.elapsed() < 1000);
    QCOMPARE(authCalling.codes().at(2), 100);
    authCalling.send(authCalling.request("CANCEL", "1002", authCid, 2, "ha2", port), port);
    QVERIFY2(authCalling.waitFor(5, 2000), "CANCEL not answered while the database is held");
    QVERIFY(authClock.elapsed() < 2000);
    QCOMPARE(authCalling.codes(), (QList<int>{100, 401, 100, 200, 487}));
    authCalling.send(authCalling.request("ACK", "1002", authCid, 2, "ha2", port), port);
    // The REGISTER still waits.
    registering.settle(300);
    QCOMPARE(registering.count(), 1);

    QVERIFY(mFb.hold(false));
    // The waiting REGISTER gets its answer (the challenge) once the
    // database answers, and a new registration goes through.
    QVERIFY2(registering.waitFor(2, 15000), qPrintable(mRig.server->dump()));
    QCOMPARE(registering.codes().at(1), 401);
    QVERIFY2(registration(&mSipp, mRig.sipPort, QStringLiteral("1001"), &report), qPrintable(report + mRig.server->dump()));

    // A row made by the database for a cancelled call after the call was
    // gone has been ended: none is left, and 1001 (one call at a time) is
    // not refused for a call it does not have.
    QVERIFY(mRig.db->open(mRig.fb, mRig.file));
    for (const QByteArray& cid : {callCid, authCid})
        QVERIFY2(QTest::qWaitFor([&] { return mRig.activeRows(QString::fromLatin1(cid)) == 0; }, 10000),
                 qPrintable(QStringLiteral("%1 row(s) left for the cancelled call %2")
                                .arg(mRig.activeRows(QString::fromLatin1(cid)))
                                .arg(QString::fromLatin1(cid))));
    // The call with credentials was admitted after it had ended: its row,
    // made asking for its route, is archived with the function status the
    // call ended in (it never asked for a route) and the CANCEL's cause.
    QList<QVariantList> archived;
    QVERIFY2(mRig.db->exec(QStringLiteral("select ASTATUS, FSTATUS, RSTATUS, RTYPE from TB_ARCHIVE_SESSIONS "
                                          "where CID = ?"),
                           {QString::fromLatin1(authCid)}, &archived),
             qPrintable(mRig.db->error()));
    QCOMPARE(archived.size(), 1);
    QCOMPARE(archived.first(), (QVariantList{2, 0, 16, 0}));
    SipPhone again;
    const QByteArray againCid = newCallId(QStringLiteral("held-inv2-")).toLatin1();
    again.send(again.request("INVITE", "1001", againCid, 1, "hj1", port), port);
    QVERIFY(again.waitFor(2, 10000));
    QCOMPARE(again.codes().at(1), 401); // challenged, not "403 Call limit detected"
}

void TstServerDbHeld::newRequestsRefusedWhileHeld()
{
    const quint16 port = mRig.sipPort;
    const QByteArray uri = "sip:127.0.0.1:" + QByteArray::number(port);
    // A registration of 1003, ended below while the database is held.
    SipPhone registered;
    const QByteArray regCid = newCallId(QStringLiteral("held-end-")).toLatin1();
    registered.send(registered.registerRequest("1003", regCid, 1, "he1", port), port);
    QVERIFY(registered.waitFor(2));
    QCOMPARE(registered.codes().at(1), 401);
    registered.send(registered.registerRequest("1003", regCid, 2, "he2", port, 300,
                                               SipPhone::authorization(registered.at(1).get(), "1003", "pw1003",
                                                                       "REGISTER", uri)),
                    port);
    QVERIFY(QTest::qWaitFor([&] { return registered.waitFor(3, 0) && registered.codes().contains(200); }, 5000));
    QVERIFY(QTest::qWaitFor([&] { return mRig.activeRows(QString::fromLatin1(regCid)) == 1; }, 5000));
    registered.settle(100);
    registered.clear();

    mRig.db->close();
    QVERIFY(mFb.hold(true));
    // This one's statement is inside the database, which holds it.
    SipPhone first;
    const QByteArray firstCid = newCallId(QStringLiteral("held-first-")).toLatin1();
    first.send(first.registerRequest("1002", firstCid, 1, "hf1", port), port);
    QVERIFY(first.waitFor(1));
    first.settle(100);
    QCOMPARE(first.codes(), QList<int>{100});

    // The registration ends: answered at once, its end waits for the database.
    registered.send(registered.registerRequest("1003", regCid, 3, "he3", port, 0), port);
    QVERIFY(registered.waitFor(1));
    QCOMPARE(registered.codes().at(0), 200);

    // New requests are refused within the bound a request may wait, and
    // asked to come back: the first ones after waiting in the queue, later
    // ones at once.
    const int bound = CRegistrarDBProducerBase::MaxRefusableWaitMs;
    const QList<QByteArray> methods{"REGISTER", "REGISTER", "INVITE", "REGISTER"};
    for (int i = 0; i < methods.size(); ++i) {
        SipPhone phone;
        const QByteArray cid = newCallId(QStringLiteral("held-busy-")).toLatin1();
        const QByteArray branch = "hb" + QByteArray::number(i);
        QElapsedTimer clock;
        clock.start();
        phone.send(phone.request(methods.at(i), "1002", cid, 1, branch, port, methods.at(i) == "REGISTER" ? 300 : -1),
                   port);
        QVERIFY2(QTest::qWaitFor([&] { return phone.waitFor(1, 0) && phone.codes().last() >= 200; }, 5000),
                 qPrintable(QStringLiteral("%1 %2 not answered").arg(QString::fromLatin1(methods.at(i))).arg(i)));
        // Give or take a busy machine.
        QVERIFY2(clock.elapsed() < bound + 1500, qPrintable(QStringLiteral("answered after %1 ms").arg(clock.elapsed())));
        const QByteArray answer = phone.answers().last();
        QVERIFY2(answer.startsWith("SIP/2.0 503 SBC server can not process " + methods.at(i) + " request\r\n"),
                 answer.constData());
        QVERIFY(answer.contains("\r\nRetry-After: 5\r\n"));
        if (methods.at(i) == "INVITE")
            phone.send(phone.request("ACK", "1002", cid, 1, branch, port), port);
    }

    QVERIFY(mFb.hold(false));
    // The held request gets its answer, and the registration's end has
    // reached the database.
    QVERIFY2(first.waitFor(2, 15000), qPrintable(mRig.server->dump()));
    QCOMPARE(first.codes().at(1), 401);
    QVERIFY(mRig.db->open(mRig.fb, mRig.file));
    QVERIFY2(QTest::qWaitFor([&] { return mRig.activeRows(QString::fromLatin1(regCid)) == 0; }, 10000),
             qPrintable(QStringLiteral("the ended registration's row is still there")));
    // New requests are taken again.
    QString report;
    QVERIFY2(registration(&mSipp, port, QStringLiteral("1002"), &report), qPrintable(report + mRig.server->dump()));
}

QTEST_GUILESS_MAIN(TstServerDbHeld)
#include "tst_server_dbheld.moc"
