// Outgoing calls of the endpoint on loopback: what Dial sends, the dials
// that fail (each with its log line and its media port back in the pool),
// and a REFER dial that fails leaving the call on its old leg.
#include "tests/unit/endpoint/sipphone.h"

#include "Sbc/zln-sbc-server/sip/cpjsipioqueue-sbc/cpjsiptransportmanager.h"
#include "Sbc/zln-sbc-server/sip/cpjsipwrapper-sbc/cpjsipepwrapper.h"

#include "Sbc/sipstack/sipresponse.h"

#include <QSignalSpy>
#include <QtTest>

#include <memory>

namespace {

struct Endpoint {
    PJIOQUEUE::cpjsiptransportmanager manager;
    std::unique_ptr<CPJSIP_EP_Wrapper> ep;
    QStringList log;
    quint16 port = 0;

    bool start(bool attach = true)
    {
        ep = std::make_unique<CPJSIP_EP_Wrapper>(&manager, 5, nullptr);
        QObject::connect(ep.get(), &CPJSIP_EP_Wrapper::doLogMSG, ep.get(),
                         [this](int, const QString& line) { log.append(line); });
        if (!ep->AllocateResources())
            return false;
        for (int attempt = 0; attach && attempt < 5 && !port; ++attempt) {
            const quint16 p = SbcTest::freeUdpPort();
            if (ep->AttachServerTransport(1, QStringLiteral("UDP"), false, QStringLiteral("127.0.0.1"), p,
                                          QStringLiteral("main")))
                port = p;
        }
        return !attach || port != 0;
    }
    ~Endpoint()
    {
        ep.reset();
        manager.clear();
    }
    // A telephony call from alice to the phone.
    CPJSIP_INV_Session* dialPhone(const SipPhone& phone)
    {
        return ep->Dial(QStringLiteral("alice"), QStringLiteral("sip:bob@127.0.0.1:%1").arg(phone.port()), 0, 255,
                        QString());
    }
    int freePorts() const
    {
        int n = 0;
        for (quint16 p = 8000; p <= 8998; p += 2)
            n += ep->portHolder().isInUse(p) ? 0 : 1;
        return n;
    }
};

} // namespace

class TstIncallDial : public QObject
{
    Q_OBJECT
private slots:
    void dialSendsInvite();
    void dialFailures_data();
    void dialFailures();
    void failedReferDialKeepsTheOldLeg();
    void referOnEstablishedCall();
};

void TstIncallDial::dialSendsInvite()
{
    Endpoint e;
    QVERIFY(e.start());
    SipPhone phone;
    const QString called = QStringLiteral("sip:bob@127.0.0.1:%1").arg(phone.port());
    // Radio call (type 5), priority 2.
    std::unique_ptr<CPJSIP_INV_Session> call(e.ep->Dial(QStringLiteral("alice"), called, 5 + (2 << 3), 2,
                                                          QStringLiteral("118.000")));
    QVERIFY(call);
    QCOMPARE(call->status(), pjNone);
    QCOMPARE(call->calledID(), called);
    QCOMPARE(call->callerID(), QStringLiteral("sip:alice@127.0.0.1:%1").arg(e.port));
    QVERIFY(call->mport() >= 8000 && call->mport() <= 8998);
    QVERIFY(e.ep->portHolder().isInUse(call->mport()));
    QCOMPARE(e.ep->regSessionCount(), 0);
    QVERIFY(phone.waitFor(1));
    SipMessagePtr invite = phone.at(0);
    QVERIFY(invite);
    QCOMPARE(QByteArray(invite->sip_method), QByteArray("INVITE"));
    QCOMPARE(SipMessage::header(invite.get(), "subject"), QByteArray("radio"));
    QCOMPARE(SipMessage::header(invite.get(), "priority"), QByteArray("emergency"));
    QCOMPARE(SipMessage::contentType(invite.get()), QByteArray("application/sdp"));
    QVERIFY(SipMessage::body(invite.get()).contains("m=audio " + QByteArray::number(call->mport())));
    QVERIFY(SipMessage::header(invite.get(), "user-agent").size() > 0);
    // The call follows its INVITE session: a 180 makes it ring.
    SipMessagePtr ringing = SipResponse::create(invite.get(), 180, "ring1");
    phone.send(SipMessage::toBytes(ringing.get()), e.port);
    QTRY_COMPARE(call->status(), pjOutgoingFree);
    const quint16 port = call->mport();
    call.reset();
    QVERIFY(!e.ep->portHolder().isInUse(port));
}

void TstIncallDial::dialFailures_data()
{
    QTest::addColumn<QString>("called");
    QTest::addColumn<bool>("attach");
    QTest::addColumn<bool>("exhaust");
    QTest::addColumn<QString>("line");

    QTest::newRow("no signalling socket") << "sip:bob@127.0.0.1:5999" << false << false << QString();
    QTest::newRow("called id without a host")
        << "bob" << true << false
        << "CPJSIP_EP_Wrapper Proccess initiate SIP session [callerid=sip:alice@127.0.0.1:%1, calledid=sip:bob@] "
           "- Stopped [CANNOT CREATE DIALOG - code 70004]";
    QTest::newRow("no free media port")
        << "sip:bob@127.0.0.1:5999" << true << true
        << "CPJSIP_EP_Wrapper Proccess initiate SIP session [callerid=sip:alice@127.0.0.1:%1, "
           "calledid=sip:bob@127.0.0.1:5999] - Stopped [CANNOT ALLOCATE FREE MEDIA PORT]";
    QTest::newRow("target host is no address")
        << "sip:bob@pbx.invalid" << true << false
        << "CPJSIP_EP_Wrapper Proccess initiate SIP session [callerid=sip:alice@127.0.0.1:%1, "
           "calledid=sip:bob@pbx.invalid] - Stopped [CANNOT CREATE INITIAL INVITE]";
}

void TstIncallDial::dialFailures()
{
    QFETCH(QString, called);
    QFETCH(bool, attach);
    QFETCH(bool, exhaust);
    QFETCH(QString, line);

    Endpoint e;
    QVERIFY(e.start(attach));
    if (exhaust) {
        while (e.ep->portHolder().reservePort() != 0) {
        }
    }
    const int freeBefore = e.freePorts();
    QVERIFY(e.ep->Dial(QStringLiteral("alice"), called, 0, 255, QString()) == nullptr);
    QCOMPARE(e.freePorts(), freeBefore);
    if (!line.isEmpty())
        QVERIFY2(e.log.contains(line.arg(e.port)), qPrintable(e.log.join(QLatin1Char('\n'))));
    else
        QVERIFY(e.log.filter(QStringLiteral("Proccess initiate")).isEmpty());
}

void TstIncallDial::failedReferDialKeepsTheOldLeg()
{
    Endpoint e;
    QVERIFY(e.start());
    SipPhone phone;
    std::unique_ptr<CPJSIP_INV_Session> call(e.dialPhone(phone));
    QVERIFY(call);
    pjsip_inv_session* inv = call->session();
    pjsip_dialog* dialog = call->dialog();
    const quint16 port = call->mport();
    const QString callee = call->calledID();
    QVERIFY(!e.ep->ReferDial(call.get(), QStringLiteral("sip:carol@pbx.invalid")));
    QCOMPARE(call->session(), inv);
    QCOMPARE(call->dialog(), dialog);
    QCOMPARE(call->mport(), port);
    QCOMPARE(call->calledID(), callee);
    QVERIFY(e.ep->portHolder().isInUse(port));
    QVERIFY(e.log.filter(QStringLiteral("Proccess initiate SIP refer dial")).filter(QStringLiteral("CANNOT CREATE INITIAL INVITE")).size() == 1);
    // Its INVITE session still reports to it.
    QVERIFY(phone.waitFor(1));
    SipMessagePtr ringing = SipResponse::create(phone.at(0).get(), 180, "ring1");
    phone.send(SipMessage::toBytes(ringing.get()), e.port);
    QTRY_COMPARE(call->status(), pjOutgoingFree);
}

void TstIncallDial::referOnEstablishedCall()
{
    Endpoint e;
    QVERIFY(e.start());
    SipPhone phone;
    std::unique_ptr<CPJSIP_INV_Session> call(e.dialPhone(phone));
    QVERIFY(call);
    // Not up yet: no REFER.
    QVERIFY(!e.ep->Refer(call.get(), QStringLiteral("sip:carol@127.0.0.1:5999")));
    QVERIFY(phone.waitFor(1));
    SipMessagePtr ok = SipResponse::create(phone.at(0).get(), 200, "bob1");
    osip_message_set_contact(ok.get(), QStringLiteral("<sip:bob@127.0.0.1:%1>").arg(phone.port()).toLatin1().constData());
    SipMessage::setBody(ok.get(), "application/sdp",
                        "v=0\r\no=bob 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                        "m=audio 9000 RTP/AVP 8\r\na=rtpmap:8 PCMA/8000\r\n");
    phone.send(SipMessage::toBytes(ok.get()), e.port);
    QTRY_COMPARE(call->status(), pjUp);
    QSignalSpy statuses(e.ep.get(), &CPJSIP_EP_Wrapper::OnSessionStatus);
    // Only a redirect is reported as done; the REFER goes all the same.
    QVERIFY(!e.ep->Refer(call.get(), QStringLiteral("sip:carol@127.0.0.1:5999")));
    QCOMPARE(call->status(), pjAreForwarded);
    QCOMPARE(call->referTo(), QStringLiteral("sip:carol@127.0.0.1:5999"));
    QCOMPARE(statuses.count(), 1);
    QVERIFY(phone.waitFor(3));   // INVITE, ACK, REFER
    SipMessagePtr refer = phone.at(2);
    QVERIFY(refer);
    QCOMPARE(QByteArray(refer->sip_method), QByteArray("REFER"));
    QCOMPARE(SipMessage::header(refer.get(), "refer-to"), QByteArray("sip:carol@127.0.0.1:5999"));
    QVERIFY(SipMessage::header(refer.get(), "referred-by").contains("sip:alice@127.0.0.1"));
    QCOMPARE(SipMessage::callId(refer.get()), SipMessage::callId(phone.at(0).get()));
}

QTEST_GUILESS_MAIN(TstIncallDial)
#include "tst_incall_dial.moc"
