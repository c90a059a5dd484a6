// Response building and response addressing.
#include "sipwire.h"

#include "Sbc/sipstack/sipreason.h"
#include "Sbc/sipstack/sipresponse.h"

#include <QtTest>

namespace {

// Parses a whole message text; the result tests false when the text does not parse.
SipMessagePtr parse(const QByteArray& text) { return SipMessage::parse(text); }

} // namespace

class TestSipResponse : public QObject {
    Q_OBJECT
private slots:
    void copiesRequestHeaders();
    void toTagRule_data();
    void toTagRule();
    void reasonPhrases_data();
    void reasonPhrases();
    void reasonGiven_data();
    void reasonGiven();
    void destination_data();
    void destination();
    void refusesNonRequests();
};

// A response made from a request keeps both Via and both Record-Route headers, the Call-ID, the
// CSeq number and method, and the From tag. It gets the standard phrase for its code and
// Content-Length 0, and it carries no Contact.
void TestSipResponse::copiesRequestHeaders()
{
    QByteArray text = sipRequest("INVITE", "z9hG4bKa", "cid-1@h", 5);
    // Inserts a second Via and two Record-Route headers right after Max-Forwards, so the request
    // holds two of each for the response to copy.
    text.replace("Max-Forwards: 70\r\n", "Max-Forwards: 70\r\nVia: SIP/2.0/UDP 10.0.0.9;branch=z9hG4bKsecond\r\n"
                                         "Record-Route: <sip:proxy1;lr>\r\nRecord-Route: <sip:proxy2;lr>\r\n");
    SipMessagePtr req = parse(text);
    QVERIFY(req);
    SipMessagePtr r = SipResponse::create(req.get(), 180);
    QVERIFY(r);
    const QByteArray out = SipMessage::toBytes(r.get());
    QVERIFY(out.startsWith("SIP/2.0 180 Ringing\r\n"));
    QCOMPARE(osip_list_size(&r->vias), 2);
    QCOMPARE(osip_list_size(&r->record_routes), 2);
    QCOMPARE(SipMessage::callId(r.get()), QByteArray("cid-1@h"));
    QCOMPARE(SipMessage::cseqNumber(r.get()), 5);
    QCOMPARE(SipMessage::cseqMethod(r.get()), QByteArray("INVITE"));
    QCOMPARE(SipMessage::fromTag(r.get()), QByteArray("fromtag1"));
    QVERIFY(out.contains("Content-Length: 0"));
    QVERIFY(!out.contains("Contact"));
}

// To tag of the response: none on a 100, and the given local tag on other codes. With no local tag
// it is the request's top Via branch (the 401 row expects z9hG4bKtag). A To tag already in the
// request is kept and wins over the local tag.
void TestSipResponse::toTagRule_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<QByteArray>("requestTag");
    QTest::addColumn<QByteArray>("localTag");
    QTest::addColumn<QByteArray>("expected");
    QTest::newRow("100 no tag") << 100 << QByteArray() << QByteArray("mine") << QByteArray();
    QTest::newRow("180 local") << 180 << QByteArray() << QByteArray("mine") << QByteArray("mine");
    QTest::newRow("401 branch") << 401 << QByteArray() << QByteArray() << QByteArray("z9hG4bKtag");
    QTest::newRow("request tag kept") << 200 << QByteArray("theirs") << QByteArray("mine") << QByteArray("theirs");
}

void TestSipResponse::toTagRule()
{
    QFETCH(int, code);
    QFETCH(QByteArray, requestTag);
    QFETCH(QByteArray, localTag);
    QFETCH(QByteArray, expected);
    // The branch passed to sipRequest is the value the "401 branch" row expects as the To tag.
    SipMessagePtr req = parse(sipRequest("REGISTER", "z9hG4bKtag", "t@h", 1, requestTag));
    SipMessagePtr r = SipResponse::create(req.get(), code, localTag);
    QVERIFY(r);
    QCOMPARE(SipMessage::toTag(r.get()), expected);
}

// SipReason::text maps each listed code to its phrase. A code it does not list falls back to the
// name of its class, so 499 gives "Client Error". A code with no class, such as 42, gives "Unknown
// Status".
void TestSipResponse::reasonPhrases_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<QByteArray>("reason");
    QTest::newRow("100") << 100 << QByteArray("Trying");
    QTest::newRow("200") << 200 << QByteArray("OK");
    QTest::newRow("302") << 302 << QByteArray("Moved Temporarily");
    QTest::newRow("401") << 401 << QByteArray("Unauthorized");
    QTest::newRow("481") << 481 << QByteArray("Call/Transaction Does Not Exist");
    QTest::newRow("487") << 487 << QByteArray("Request Terminated");
    QTest::newRow("489") << 489 << QByteArray("Bad Event");
    QTest::newRow("500") << 500 << QByteArray("Internal Server Error");
    QTest::newRow("501") << 501 << QByteArray("Not Implemented");
    QTest::newRow("499 class") << 499 << QByteArray("Client Error");
    QTest::newRow("out of range") << 42 << QByteArray("Unknown Status");
}

void TestSipResponse::reasonPhrases()
{
    QFETCH(int, code);
    QFETCH(QByteArray, reason);
    QCOMPARE(SipReason::text(code), reason);
}

// createWithReason uses the given text as the phrase unless that text is empty or only blanks;
// then it takes the standard phrase. Code 299 has no phrase of its own, so the fallback there is
// the class name, "Success".
void TestSipResponse::reasonGiven_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<QByteArray>("reason");
    QTest::addColumn<QByteArray>("statusLine");
    // A status line never goes out without its phrase.
    QTest::newRow("empty") << 200 << QByteArray() << QByteArray("SIP/2.0 200 OK");
    QTest::newRow("blank") << 481 << QByteArray("  ") << QByteArray("SIP/2.0 481 Call/Transaction Does Not Exist");
    QTest::newRow("empty, no phrase of its own") << 299 << QByteArray("") << QByteArray("SIP/2.0 299 Success");
    QTest::newRow("own text") << 501 << QByteArray("SBC server can not process REGISTER request")
                              << QByteArray("SIP/2.0 501 SBC server can not process REGISTER request");
}

void TestSipResponse::reasonGiven()
{
    QFETCH(int, code);
    QFETCH(QByteArray, reason);
    QFETCH(QByteArray, statusLine);
    SipMessagePtr req = parse(sipRequest("REGISTER", "z9hG4bKe", "e@h"));
    SipMessagePtr r = SipResponse::createWithReason(req.get(), code, reason);
    QVERIFY(r);
    // Only the status line is compared, as the prefix up to the first CRLF; on failure the whole
    // written message is printed.
    QVERIFY2(SipMessage::toBytes(r.get()).startsWith(statusLine + "\r\n"), SipMessage::toBytes(r.get()).constData());
}

// Where a response is sent: maddr wins for the host and keeps the Via port. Otherwise received
// replaces the Via host, an rport with a value replaces the port, and a Via without a port means
// 5060. An IPv6 host comes back without brackets. A Via host given as a name, with no received,
// yields an invalid destination.
void TestSipResponse::destination_data()
{
    QTest::addColumn<QByteArray>("via");
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");
    // The source of the packet in every row is 192.0.2.7:40000.
    QTest::newRow("received, via port") << QByteArray("10.0.0.1:5070;received=192.0.2.7") << "192.0.2.7" << 5070;
    QTest::newRow("received, default port") << QByteArray("10.0.0.1;received=192.0.2.7") << "192.0.2.7" << 5060;
    QTest::newRow("rport") << QByteArray("10.0.0.1:5070;received=192.0.2.7;rport=40000") << "192.0.2.7" << 40000;
    QTest::newRow("maddr wins") << QByteArray("10.0.0.1:5070;maddr=10.0.0.99;received=192.0.2.7;rport=40000")
                                << "10.0.0.99" << 5070;
    QTest::newRow("via host only") << QByteArray("10.0.0.1:5072") << "10.0.0.1" << 5072;
    QTest::newRow("ipv6") << QByteArray("[2001:db8::1]:5080") << "2001:db8::1" << 5080;
    QTest::newRow("host name") << QByteArray("peer.example:5070") << QString() << 0;
}

void TestSipResponse::destination()
{
    QFETCH(QByteArray, via);
    QFETCH(QString, host);
    QFETCH(int, port);
    QByteArray text = sipRequest("OPTIONS", "z9hG4bKd", "d@h");
    // Swaps the Via that sipRequest writes for one with the row's sent-by and parameters, keeping
    // the same branch.
    text.replace("Via: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bKd", "Via: SIP/2.0/UDP " + via + ";branch=z9hG4bKd");
    SipMessagePtr req = parse(text);
    QVERIFY(req);
    // The packet's source port, 40000, appears in the result only through an rport value. The
    // "received, via port" row still expects 5070.
    SipPacketInfo info = peerInfo(40000);
    info.source = QHostAddress(QStringLiteral("192.0.2.7"));
    const SipDestination d = SipResponse::destination(req.get(), info);
    // A port of 0 in the row stands for an invalid destination; its host and port are then not
    // compared.
    QCOMPARE(d.isValid(), port != 0);
    if (port) {
        QCOMPARE(d.host, QHostAddress(host));
        QCOMPARE(int(d.port), port);
        // The response leaves on the socket the request came in on.
        QCOMPARE(d.sock, info.sock);
    }
}

// create refuses a null message, a message that is already a response, and the codes 99 and 700,
// just outside the three-digit status range.
void TestSipResponse::refusesNonRequests()
{
    QCOMPARE(bool(SipResponse::create(nullptr, 200)), false);
    SipMessagePtr req = parse(sipRequest("OPTIONS", "z9hG4bKn", "n@h"));
    SipMessagePtr resp = SipResponse::create(req.get(), 200);
    QCOMPARE(bool(SipResponse::create(resp.get(), 200)), false);
    QCOMPARE(bool(SipResponse::create(req.get(), 99)), false);
    QCOMPARE(bool(SipResponse::create(req.get(), 700)), false);
}

QTEST_MAIN(TestSipResponse)
#include "tst_sipresponse.moc"
