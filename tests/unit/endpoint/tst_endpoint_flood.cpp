// Challenges that are never answered must not grow the session table:
// REGISTERs from distinct Call-IDs, then the table empties once the wait for
// credentials is over.
#include "Sbc/zln-sbc-server/sip/cpjsipioqueue-sbc/cpjsiptransportmanager.h"
#include "Sbc/zln-sbc-server/sip/cpjsipwrapper-sbc/cpjsipepwrapper.h"
#include "Sbc/sipstack/sipstack.h"
#include "Terminal/Server/transports/qudptransport.h"

#include "fakeengine.h"
#include "sipphone.h"

#include <QtTest>

class TstEndpointFlood : public QObject
{
    Q_OBJECT
private slots:
    void unansweredChallengesExpire();
};

void TstEndpointFlood::unansweredChallengesExpire()
{
    constexpr int kRequests = 10000;
    PJIOQUEUE::cpjsiptransportmanager manager;
    FakeEngine engine;
    {
        CPJSIP_EP_Wrapper ep(&manager, 0, nullptr);
        engine.attach(&ep);
        QVERIFY(ep.AllocateResources());
        quint16 port = 0;
        bool attached = false;
        for (int attempt = 0; !attached && attempt < 5; ++attempt) {
            port = freeUdpPort();
            attached = ep.AttachServerTransport(1, QStringLiteral("udp"), false, QStringLiteral("127.0.0.1"), port,
                                                QStringLiteral("flood"));
        }
        QVERIFY(attached);
        // Every request must reach the table here: under the sanitizers a
        // burst takes longer to handle than a signalling socket lets a
        // request wait, so the socket keeps all of them.
        QCOMPARE(manager.transports().size(), 1);
        manager.transports().begin().value()->SetMaxQueueAge(0);

        SipPhone phone;
        int sent = 0;
        while (sent < kRequests) {
            // In bursts the socket buffers can hold.
            const int burst = qMin(100, kRequests - sent);
            for (int i = 0; i < burst; ++i, ++sent) {
                const QByteArray n = QByteArray::number(sent);
                phone.send(phone.registerRequest("alice", "flood-" + n, 1, "f" + n, port), port);
            }
            QTRY_COMPARE_WITH_TIMEOUT(engine.newRequests, sent, 10000);
            phone.clear();
        }
        QTRY_VERIFY_WITH_TIMEOUT(engine.pending.isEmpty(), 10000);
        // On a slow machine the first sessions may already have reached the
        // end of their wait while the last bursts went in: none is lost.
        QCOMPARE(ep.regSessionCount() + engine.deletions, kRequests);
        for (CPJSIP_REG_Session* ssn : ep.regSessions())
            QCOMPARE(ssn->get_AStatus(), pjASwaitAuthUser);

        // The wait for credentials ends: every session goes, reported as a failure.
        QTRY_COMPARE_WITH_TIMEOUT(ep.regSessionCount(), 0, CPJSIP_EP_Wrapper::kAuthWaitMs + 20000);
        QCOMPARE(engine.deletions, kRequests);
        QCOMPARE(engine.deleted.count(QStringLiteral("alice|3|2|authentication timeout")), kRequests);
        // The challenged transactions end too.
        QTRY_COMPARE_WITH_TIMEOUT(ep.endpt()->transactionCount(), 0, 10000);
    }
    manager.clear();
}

QTEST_GUILESS_MAIN(TstEndpointFlood)
#include "tst_endpoint_flood.moc"
