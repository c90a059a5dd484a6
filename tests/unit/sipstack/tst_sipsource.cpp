// What the stack sends for a request that came to one address of a socket
// bound to every address leaves from that address: stateless answers,
// answers of transactions, the repeated 2xx of an INVITE and the requests
// of the dialog the request made.
#include "sipwire.h"

#include "Sbc/sipstack/sipinvitesession.h"
#include "Sbc/sipstack/siptransaction.h"

#include <QTimer>
#include <QtTest>

#include <memory>

namespace {

// One datagram handed to the send function, with its destination host and the local source address
// the stack chose. status() and method() re-parse the data on each call, and status() gives -1
// when the data does not parse. The test reads any status not above 0 as a request.
struct SourcedDatagram {
    QByteArray data;
    QHostAddress host;
    QHostAddress source;
    int status() const
    {
        SipMessagePtr m = SipMessage::parse(data);
        return m ? m->status_code : -1;
    }
    QByteArray method() const
    {
        SipMessagePtr m = SipMessage::parse(data);
        return SipMessage::cseqMethod(m.get());
    }
};

// Answers OPTIONS statelessly, REGISTER through a transaction, and makes an
// INVITE session for an INVITE, answered with `inviteAnswer`.
struct Fixture : SipStackHandler {
    // Members are built in order, so the stack exists before the pump connects to it and before
    // the send function and handler are set.
    SipStack stack;
    QTimer pump;
    QList<SourcedDatagram> sent;
    std::unique_ptr<SipInviteSession> session;
    int inviteAnswer = 200;

    Fixture()
    {
        // Records every send with the source address the stack picked, and reports success, so no
        // transaction here ends on a transport error.
        stack.setSendFunction([this](qintptr, const QByteArray& d, const QHostAddress& h, quint16,
                                     const QHostAddress& source) {
            sent.append({d, h, source});
            return true;
        });
        stack.setHandler(this);
        QObject::connect(&pump, &QTimer::timeout, &stack, &SipStack::processEvents);
        // Every 50 ms processEvents runs, which lets the stack's timers fire, for example the
        // repeated 2xx of an INVITE.
        pump.start(50);
    }
    bool onIncomingRequest(SipStack& s, const SipIncomingMessage& in) override
    {
        if (MSG_IS_OPTIONS(in.message))
            return s.respondStateless(in.message, in.info, 200);
        if (MSG_IS_REGISTER(in.message)) {
            SipTransaction* t = s.createServerTransaction(in.message, in.info);
            return t && t->respond(200);
        }
        if (!MSG_IS_INVITE(in.message))
            return false;
        // The session is held by the fixture, so the test can read its dialog's local tag and end
        // the call later. A further INVITE would replace it.
        session.reset(new SipInviteSession(&s));
        return session->createUas(in.message, in.info, "<sip:sbc@127.0.0.2:5060>")
            && session->answer(inviteAnswer);
    }
};

// Like peerInfo(), but received on a socket bound to the IPv4 any-address, with the row's address
// as the one the packet was sent to. An empty string gives a null destination address.
SipPacketInfo infoTo(const QString& destination)
{
    SipPacketInfo info = peerInfo();
    info.localAddress = QHostAddress(QHostAddress::AnyIPv4);
    info.destination = QHostAddress(destination);
    return info;
}

} // namespace

class TestSipSource : public QObject {
    Q_OBJECT
private slots:
    void everythingLeavesFromTheRequestsDestination_data();
    void everythingLeavesFromTheRequestsDestination();
};

void TestSipSource::everythingLeavesFromTheRequestsDestination_data()
{
    QTest::addColumn<QString>("destination");
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QList<QByteArray>>("expected");   // "status method" or "method" per datagram, in order
    // The INVITE row keeps three 200s (the first and two repeats) and then the BYE of the dialog.
    // The CANCEL row expects the 100, the 200 of the CANCEL and the 487 of the INVITE, in that
    // order.
    const QList<QByteArray> options{"200 OPTIONS"};
    const QList<QByteArray> reg{"200 REGISTER"};
    const QList<QByteArray> call{"200 INVITE", "200 INVITE", "200 INVITE", "BYE"};
    const QList<QByteArray> cancel{"100 INVITE", "200 CANCEL", "487 INVITE"};
    const QList<QByteArray> orphan{"481 BYE"};
    // Each case runs twice: once with a known destination, and once with none, where the source
    // must then be a null address as well.
    for (const QString& destination : {QStringLiteral("127.0.0.2"), QString()}) {
        const QByteArray to = destination.isEmpty() ? QByteArray("unknown") : destination.toLatin1();
        QTest::newRow("stateless answer, " + to) << destination << QByteArray("OPTIONS") << options;
        QTest::newRow("answer of a transaction, " + to) << destination << QByteArray("REGISTER") << reg;
        QTest::newRow("2xx repeated, then BYE of the dialog, " + to) << destination << QByteArray("INVITE") << call;
        QTest::newRow("CANCEL, " + to) << destination << QByteArray("CANCEL") << cancel;
        QTest::newRow("481 outside a dialog, " + to) << destination << QByteArray("BYE") << orphan;
    }
}

void TestSipSource::everythingLeavesFromTheRequestsDestination()
{
    QFETCH(QString, destination);
    QFETCH(QByteArray, method);
    QFETCH(QList<QByteArray>, expected);
    Fixture f;
    const SipPacketInfo info = infoTo(destination);
    if (method == "INVITE") {
        f.stack.onDatagram(info, sipRequest("INVITE", "z9hG4bKs1", "s1@h"));
        // oSIP repeats the 2xx every T1 and more until the ACK.
        QTRY_VERIFY_WITH_TIMEOUT(f.sent.size() >= 3, 5000);
        // The dialog's local tag goes into the To of the ACK, so the ACK matches the confirmed
        // dialog.
        const QByteArray tag = f.session->dialog()->localTag();
        f.stack.onDatagram(info, sipRequest("ACK", "z9hG4bKs1a", "s1@h", 1, tag));
        QCOMPARE(f.session->state(), SipInviteSession::Confirmed);
        // Drops any repeats past the third that the pump sent before the ACK arrived, so the
        // expected list has a fixed length.
        while (f.sent.size() > 3)
            f.sent.removeLast();
        // Ending the confirmed dialog sends a BYE, the fourth expected datagram, which must leave
        // from the same source address.
        QCOMPARE(f.session->end(200), SipInviteSession::EndSent);
    } else if (method == "CANCEL") {
        // The INVITE is answered only with 100, so it is still open when the CANCEL arrives.
        f.inviteAnswer = 100;
        f.stack.onDatagram(info, sipRequest("INVITE", "z9hG4bKs2", "s2@h"));
        f.stack.onDatagram(info, sipRequest("CANCEL", "z9hG4bKs2", "s2@h"));
        QTRY_COMPARE_WITH_TIMEOUT(f.sent.size(), 3, 3000);
    } else if (method == "BYE") {
        // A BYE whose To tag matches no dialog; the expected 481 is the only datagram sent.
        f.stack.onDatagram(info, sipRequest("BYE", "z9hG4bKs3", "s3@h", 2, "nosuchdialog"));
    } else {
        f.stack.onDatagram(info, sipRequest(method, "z9hG4bKs4", "s4@h"));
    }
    QCOMPARE(f.sent.size(), expected.size());
    for (int i = 0; i < f.sent.size(); ++i) {
        const SourcedDatagram& d = f.sent.at(i);
        // Requests have no status, so only their method is compared; responses are compared as
        // "code method".
        const QByteArray seen = d.status() > 0 ? QByteArray::number(d.status()) + ' ' + d.method() : d.method();
        QCOMPARE(seen, expected.at(i));
        QCOMPARE(d.host, QHostAddress(QStringLiteral("127.0.0.1")));
        QCOMPARE(d.source, QHostAddress(destination));
    }
}

QTEST_MAIN(TestSipSource)
#include "tst_sipsource.moc"
