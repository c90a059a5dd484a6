// The presence server's bound of subscriptions per source address as the
// signalling server's configuration file sets it: the real programs with a
// registrar database on the fixture's Firebird server, subscribers on
// loopback UDP.
#include <QtTest>

#include "Sbc/zln-sbc-server/sip/cpjsipwrapper-sbc/cpjsipsubscriptions.h"
#include "tests/integration/server/serverrig.h"
#include "tests/unit/presence/presencesubscriber.h"

using namespace ServerTest;

class TstPresenceSystem : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void boundFromTheConfiguration_data();
    void boundFromTheConfiguration();

private:
    SystemRig mRig;
    int mStarts = 0;
};

void TstPresenceSystem::initTestCase()
{
    QString err;
    mRig.fb = SbcTest::FbTestEnv::load();
    QVERIFY2(mRig.setUp(QStringLiteral("presence"), {}, &err), qPrintable(err));
    mStarts = 1;
}

void TstPresenceSystem::cleanupTestCase()
{
    if (mRig.server)
        mRig.server->stop();
    mRig.controller.reset();
    mRig.db.reset();
    mRig.fb.removeDatabases();
}

void TstPresenceSystem::boundFromTheConfiguration_data()
{
    QTest::addColumn<QString>("setting");   // empty: no key
    QTest::addColumn<int>("bound");         // 0: none
    QTest::newRow("no key: 64") << QString() << 64;
    QTest::newRow("2") << QStringLiteral("2") << 2;
    QTest::newRow("0: no bound") << QStringLiteral("0") << 0;
}

// One address gets as many subscriptions as the setting allows, then 503
// with Retry-After for a new one, while a SUBSCRIBE that replaces one of
// its subscriptions is served; with 0 it gets more than the default.
void TstPresenceSystem::boundFromTheConfiguration()
{
    QFETCH(QString, setting);
    QFETCH(int, bound);
    ServerProcess& srv = *mRig.server;
    QCOMPARE(srv.stop(), 0);
    {
        QSettings conf(srv.confPath(), QSettings::IniFormat);
        if (setting.isEmpty())
            conf.remove(QStringLiteral("MAIN/MaxSubscriptionsPerSource"));
        else
            conf.setValue(QStringLiteral("MAIN/MaxSubscriptionsPerSource"), setting);
    }
    QVERIFY(srv.start());
    ++mStarts;
    VERIFY_OR_DUMP(srv.waitFor(QStringLiteral("endpont transport: test[ID=%1] -> STARTED").arg(SystemRig::kTransportId),
                               30000, mStarts),
                   srv.dump());

    PresenceSubscriber sub("127.0.0.1", mRig.sipPort);
    const int accepted = bound > 0 ? bound : CIncomingSubscriptions::kDefaultMaxSubscriptionsPerSource + 6;
    for (int i = 0; i < accepted; ++i)
        sub.send("cfg-" + QByteArray::number(i), 1, 300);
    for (int i = 0; i < accepted; ++i) {
        SipMessagePtr ok = sub.answer("cfg-" + QByteArray::number(i), 1);
        VERIFY_OR_DUMP(ok, srv.dump());
        QCOMPARE(ok->status_code, 200);
    }
    if (bound == 0)
        return;
    SipMessagePtr refused = sub.subscribe("cfg-over", 1, 300);
    QVERIFY(refused);
    QCOMPARE(refused->status_code, 503);
    QCOMPARE(SipMessage::header(refused.get(), "retry-after"),
             QByteArray::number(CIncomingSubscriptions::kRefusedRetryAfterSeconds));
    SipMessagePtr replaced = sub.subscribe("cfg-0", 2, 300);
    QVERIFY(replaced);
    QCOMPARE(replaced->status_code, 200);
}

QTEST_GUILESS_MAIN(TstPresenceSystem)
#include "tst_presence_system.moc"
