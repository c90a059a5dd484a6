// Malformed and misdirected requests sent as raw datagrams to the endpoint on
// a loopback socket: each gets the status line a user-agent server owes it
// (or none, for ACK), statelessly, the same for a retransmission, and none
// of them reaches the admission.
#include "Sbc/zln-sbc-server/sip/cpjsipioqueue-sbc/cpjsiptransportmanager.h"
#include "Sbc/zln-sbc-server/sip/cpjsipwrapper-sbc/cpjsipepwrapper.h"
#include "Sbc/sipstack/sipmessage.h"

#include "endpointrig.h"

#include <QtTest>

#include <memory>

namespace {

// Renders the first Via with osip and frees osip's buffer after copying it. If there is no Via or
// rendering fails, it returns an empty array.
QByteArray topVia(const osip_message_t* msg)
{
    osip_via_t* via = static_cast<osip_via_t*>(osip_list_get(&msg->vias, 0));
    char* text = nullptr;
    if (!via || osip_via_to_str(via, &text) != 0)
        return QByteArray();
    const QByteArray out(text);
    osip_free(text);
    return out;
}

// Lines written with "\n", sent with CRLF; $PHONE and $SERVER are the ports
// of the phone and of the endpoint.
QByteArray wire(QByteArray text, quint16 phone, quint16 server)
{
    text.replace("$PHONE", QByteArray::number(phone));
    text.replace("$SERVER", QByteArray::number(server));
    // Every "\n" becomes CRLF, so the source text must not already contain CR.
    return text.replace("\n", "\r\n");
}

// A request with the usual headers around `line` (the request line) and
// `cseq` (the CSeq value); `extra` goes before Content-Length.
QByteArray request(const QByteArray& line, const QByteArray& cseq, const QByteArray& extra = QByteArray())
{
    // The branch is a hash of the request line and CSeq, and the Call-ID hashes `extra` as well.
    // The same text therefore always yields the same branch and Call-ID, which is what makes the
    // second send a retransmission.
    return line + "\n"
           "Via: SIP/2.0/UDP 127.0.0.1:$PHONE;branch=z9hG4bK-t-" + QByteArray::number(qHash(line + cseq)) + ";rport\n"
           "Max-Forwards: 70\n"
           "From: <sip:alice@127.0.0.1>;tag=t1\n"
           "To: <sip:bob@127.0.0.1>\n"
           "Call-ID: torture-" + QByteArray::number(qHash(line + cseq + extra)) + "@127.0.0.1\n"
           "CSeq: " + cseq + "\n"
           "Contact: <sip:alice@127.0.0.1:$PHONE>\n" + extra + "Content-Length: 0\n\n";
}

} // namespace

class TstEndpointTorture : public QObject
{
    Q_OBJECT
private slots:
    void statusLines_data();
    void statusLines();
};

void TstEndpointTorture::statusLines_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("statusLine");   // empty: no answer at all

    // These are the expected status lines, compared byte for byte, reason phrase included.
    const QByteArray ok = "SIP/2.0 200 OK";
    const QByteArray bad = "SIP/2.0 400 Bad Request";
    const QByteArray noDialog = "SIP/2.0 481 Call/Transaction Does Not Exist";

    // Another SIP version, with the Via of that version too.
    QTest::newRow("version 7.0") << QByteArray("OPTIONS sip:t.watson@example.org SIP/7.0\n"
                                               "Via:     SIP/7.0/UDP 127.0.0.1:$PHONE;branch=z9hG4bKkdjuw;rport\n"
                                               "Max-Forwards:     70\n"
                                               "From:    A. Bell <sip:a.g.bell@example.com>;tag=qweoiqpe\n"
                                               "To:      T. Watson <sip:t.watson@example.org>\n"
                                               "Call-ID: badvers01.31415@c.example.com\n"
                                               "CSeq:    1 OPTIONS\n"
                                               "l: 0\n\n")
                                 << QByteArray("SIP/2.0 505 Version Not Supported");
    QTest::newRow("version 3.0 INVITE") << request("INVITE sip:bob@127.0.0.1 SIP/3.0", "1 INVITE")
                                        << QByteArray("SIP/2.0 505 Version Not Supported");
    // A lower-case "sip/2.0" version is still accepted, while 3.0 and 7.0 get 505.
    QTest::newRow("version sip/2.0 in lower case") << request("OPTIONS sip:bob@127.0.0.1 sip/2.0", "1 OPTIONS") << ok;

    // CSeq method and request method differ.
    QTest::newRow("OPTIONS with CSeq INVITE") << QByteArray("OPTIONS sip:user@example.com SIP/2.0\n"
                                                            "To: sip:j.user@example.com\n"
                                                            "From: sip:caller@example.net;tag=34525\n"
                                                            "Max-Forwards: 6\n"
                                                            "Call-ID: mismatch01.dj0234sxdfl3\n"
                                                            "CSeq: 8 INVITE\n"
                                                            "Via: SIP/2.0/UDP 127.0.0.1:$PHONE;branch=z9hG4bKkdjuw;rport\n"
                                                            "l: 0\n\n")
                                              << bad;
    // A CSeq method that differs from the request method gets 400. The lower-case "register" row
    // shows that the two methods are compared case-sensitively.
    QTest::newRow("unknown method with CSeq INVITE") << request("NEWMETHOD sip:user@example.com SIP/2.0", "8 INVITE")
                                                     << bad;
    QTest::newRow("INVITE with CSeq OPTIONS") << request("INVITE sip:bob@127.0.0.1 SIP/2.0", "1 OPTIONS") << bad;
    QTest::newRow("REGISTER with CSeq in lower case") << request("REGISTER sip:127.0.0.1 SIP/2.0", "1 register") << bad;
    QTest::newRow("CANCEL with CSeq INVITE") << request("CANCEL sip:bob@127.0.0.1 SIP/2.0", "1 INVITE") << bad;

    // Request-URIs that do not parse.
    QTest::newRow("unclosed IPv6 host") << request("OPTIONS sip:[::1 SIP/2.0", "1 OPTIONS") << bad;
    QTest::newRow("INVITE to an unclosed IPv6 host")
        << request("INVITE sip:bob@[2001:db8::10 SIP/2.0", "1 INVITE") << bad;
    QTest::newRow("IPv6 host without brackets") << request("REGISTER sip:2001:db8::10 SIP/2.0", "1 REGISTER") << bad;
    QTest::newRow("text after the IPv6 host") << request("OPTIONS sip:[::1]x SIP/2.0", "1 OPTIONS") << bad;
    QTest::newRow("port not a number") << request("OPTIONS sip:bob@127.0.0.1:50a0 SIP/2.0", "1 OPTIONS") << bad;
    QTest::newRow("angle bracket in the host") << request("OPTIONS sip:bob@<127.0.0.1 SIP/2.0", "1 OPTIONS") << bad;
    QTest::newRow("bad escape in the user") << request("OPTIONS sip:b%zzb@127.0.0.1 SIP/2.0", "1 OPTIONS") << bad;

    // Request-URIs that do parse.
    QTest::newRow("IPv6 host and port") << request("OPTIONS sip:[::1]:5060;transport=udp SIP/2.0", "1 OPTIONS") << ok;
    QTest::newRow("unusual user part")
        << request("OPTIONS sip:1_unusual.URI~(to-be!sure)&isn't+it$/crazy?,/;;*:&it+has=1,weird!*pas$wo~d_too."
                   "(doesn't-it)@example.com SIP/2.0",
                   "1 OPTIONS")
        << ok;
    QTest::newRow("escaped header in the URI")
        << request("OPTIONS sip:user@example.com?Route=%3Csip:example.com%3E SIP/2.0", "1 OPTIONS") << ok;
    // A scheme the endpoint does not know gets 416 rather than 400.
    QTest::newRow("unknown scheme")
        << request("OPTIONS nobodyKnowsThisScheme:totallyopaquecontent SIP/2.0", "1 OPTIONS")
        << QByteArray("SIP/2.0 416 Unsupported URI Scheme");

    // ACK is never answered, whatever is wrong with it.
    QTest::newRow("ACK of another version") << request("ACK sip:bob@127.0.0.1 SIP/7.0", "1 ACK") << QByteArray();
    // Each of these ACKs would earn an error as any other method, but all of them expect no
    // answer.
    QTest::newRow("ACK with CSeq INVITE") << request("ACK sip:bob@127.0.0.1 SIP/2.0", "1 INVITE") << QByteArray();
    QTest::newRow("ACK to an unclosed IPv6 host") << request("ACK sip:[::1 SIP/2.0", "1 ACK") << QByteArray();
    QTest::newRow("ACK outside a dialog") << request("ACK sip:bob@127.0.0.1 SIP/2.0", "1 ACK") << QByteArray();

    // Requests that exist only inside a dialog, outside any.
    QTest::newRow("BYE") << request("BYE sip:bob@127.0.0.1 SIP/2.0", "2 BYE") << noDialog;
    QTest::newRow("INFO") << request("INFO sip:bob@127.0.0.1 SIP/2.0", "2 INFO") << noDialog;
    QTest::newRow("REFER") << request("REFER sip:bob@127.0.0.1 SIP/2.0", "2 REFER",
                                      "Refer-To: <sip:carol@127.0.0.1>\n")
                           << noDialog;
    QTest::newRow("NOTIFY") << request("NOTIFY sip:bob@127.0.0.1 SIP/2.0", "2 NOTIFY",
                                       "Event: presence\nSubscription-State: active\n")
                            << noDialog;
    QTest::newRow("BYE with a To tag of no dialog")
        << QByteArray(request("BYE sip:bob@127.0.0.1 SIP/2.0", "2 BYE").replace("<sip:bob@127.0.0.1>\n",
                                                                                "<sip:bob@127.0.0.1>;tag=gone\n"))
        << noDialog;
    QTest::newRow("re-INVITE of no dialog")
        << QByteArray(request("INVITE sip:bob@127.0.0.1 SIP/2.0", "3 INVITE").replace("<sip:bob@127.0.0.1>\n",
                                                                                      "<sip:bob@127.0.0.1>;tag=gone\n"))
        << noDialog;

    // MESSAGE is refused with 405 rather than 481.
    QTest::newRow("MESSAGE outside a dialog") << request("MESSAGE sip:bob@127.0.0.1 SIP/2.0", "1 MESSAGE")
                                              << QByteArray("SIP/2.0 405 Method Not Allowed");
}

void TstEndpointTorture::statusLines()
{
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, statusLine);
    EndpointRig rig;
    QVERIFY(rig.ok);
    // The placeholders are filled with the ports of this rig, so each row targets the live
    // endpoint and names the phone's real port.
    const QByteArray datagram = wire(text, rig.phone.port(), rig.port);
    // The datagram is parsed locally as well, so the answers' branch, Call-ID and CSeq method can
    // be compared with it. Every row, malformed ones included, must parse here.
    SipMessagePtr sent = SipMessage::parse(datagram);
    QVERIFY(sent);

    rig.phone.send(datagram, rig.port);
    // Both copies must be answered, because the endpoint keeps no transaction for them.
    rig.phone.send(datagram, rig.port);   // a retransmission
    if (statusLine.isEmpty()) {
        // Nothing comes back: what does is the answer to the probe after it.
        rig.phone.send(wire(request("OPTIONS sip:127.0.0.1:$SERVER SIP/2.0", "1 OPTIONS"), rig.phone.port(), rig.port),
                       rig.port);
        // The short settle after the first answer catches any late extra reply. A count of exactly
        // 1 then shows that neither copy of the ACK was answered.
        QVERIFY(rig.phone.waitFor(1));
        rig.phone.settle(100);
        QCOMPARE(rig.phone.count(), 1);
        QCOMPARE(::statusLine(rig.phone.answers().at(0)), QByteArray("SIP/2.0 200 OK"));
        QCOMPARE(SipMessage::cseqMethod(rig.phone.at(0).get()), QByteArray("OPTIONS"));
        // No request reached the engine, not even the OPTIONS probe.
        QCOMPARE(rig.engine.newRequests, 0);
        return;
    }
    // One answer is expected for each of the two copies.
    QVERIFY(rig.phone.waitFor(2));
    rig.phone.settle(100);
    QCOMPARE(rig.phone.count(), 2);
    for (int i = 0; i < 2; ++i) {
        const QByteArray answer = rig.phone.answers().at(i);
        QCOMPARE(::statusLine(answer), statusLine);
        SipMessagePtr r = rig.phone.at(i);
        QVERIFY(r);
        // Addressed as any answer: the request's Via, marked where it came from.
        const QByteArray via = topVia(r.get());
        // The answer keeps the request's branch, so the phone can match it to its transaction.
        QCOMPARE(SipMessage::topViaBranch(r.get()), SipMessage::topViaBranch(sent.get()));
        QVERIFY2(via.contains("received=127.0.0.1") && via.contains("rport=" + QByteArray::number(rig.phone.port())),
                 via.constData());
        QCOMPARE(SipMessage::callId(r.get()), SipMessage::callId(sent.get()));
        QCOMPARE(SipMessage::cseqMethod(r.get()), SipMessage::cseqMethod(sent.get()));
        // Even a stateless refusal carries a To tag.
        QVERIFY(!SipMessage::toTag(r.get()).isEmpty());
        // Every answer carries these fixed User-Agent and WG67-Version values.
        QCOMPARE(SipMessage::header(r.get(), "User-Agent"), QByteArray("NOLT TAVR version 3.0"));
        QCOMPARE(SipMessage::header(r.get(), "WG67-Version"), QByteArray("radio.01; phone.01"));
    }
    // The retransmission is answered alike, To tag included.
    QCOMPARE(SipMessage::toTag(rig.phone.at(1).get()), SipMessage::toTag(rig.phone.at(0).get()));
    QCOMPARE(rig.engine.newRequests, 0);
    // No registration session was created, so nothing reached the admission table either.
    QCOMPARE(rig.ep->regSessionCount(), 0);
}

QTEST_GUILESS_MAIN(TstEndpointTorture)
#include "tst_endpoint_torture.moc"
