// SDP parse and write.
#include "sipwire.h"

#include "Sbc/sipstack/sipresponse.h"
#include "Sbc/sipstack/sipsdp.h"

#include <QtTest>

namespace {

// An audio offer whose m= line lists three formats, the third being 123, plus rtpmap lines and
// attributes of the application's own. The parse tests read port 8000 and the format at index 2
// from it.
const QByteArray kOffer =
    "v=0\r\n"
    "o=sbc 1 1 IN IP4 10.0.0.1\r\n"
    "s=-\r\n"
    "c=IN IP4 10.0.0.1\r\n"
    "t=0 0\r\n"
    "m=audio 8000 RTP/AVP 8 0 123\r\n"
    "a=rtpmap:8 PCMA/8000\r\n"
    "a=rtpmap:123 R2S/8000\r\n"
    "a=type:Radio-TxRx\r\n"
    "a=txrxmode:TxRx\r\n"
    "a=fid:123.450\r\n"
    "a=sendrecv\r\n";

} // namespace

class TestSipSdp : public QObject {
    Q_OBJECT
private slots:
    void parse_data();
    void parse();
    void roundTrip();
    void body();
    void formatlessMediaLast_data();
    void formatlessMediaLast();
};

// A description parses only when it has c=, t= and m= lines. The c= line may instead follow the m=
// line as a media-level connection. LF-only line ends are accepted as well as CRLF, while empty
// text or a line of junk is refused.
void TestSipSdp::parse_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("valid");
    QTest::newRow("offer") << kOffer << true;
    QTest::newRow("lf only") << QByteArray(kOffer).replace("\r\n", "\n") << true;
    QTest::newRow("media c=") << QByteArray(kOffer).replace("c=IN IP4 10.0.0.1\r\nt=0 0\r\nm=audio 8000 RTP/AVP 8 0 123\r\n",
                                                             "t=0 0\r\nm=audio 8000 RTP/AVP 8 0 123\r\nc=IN IP4 10.0.0.1\r\n")
                              << true;
    QTest::newRow("no c=") << QByteArray(kOffer).replace("c=IN IP4 10.0.0.1\r\n", "") << false;
    // Keeps everything before the m= line, so the whole media section is gone.
    QTest::newRow("no m=") << QByteArray(kOffer.left(kOffer.indexOf("m=audio"))) << false;
    QTest::newRow("no t=") << QByteArray(kOffer).replace("t=0 0\r\n", "") << false;
    QTest::newRow("empty") << QByteArray() << false;
    QTest::newRow("junk") << QByteArray("hello\r\n") << false;
}

void TestSipSdp::parse()
{
    QFETCH(QByteArray, text);
    QFETCH(bool, valid);
    SdpMessagePtr sdp = SipSdp::parse(text);
    QCOMPARE(bool(sdp), valid);
    if (valid) {
        QCOMPARE(QByteArray(sdp_message_m_port_get(sdp.get(), 0)), QByteArray("8000"));
        QCOMPARE(QByteArray(sdp_message_m_payload_get(sdp.get(), 0, 2)), QByteArray("123"));
    }
}

// Parsing the written text again must give the same bytes, so toBytes output is stable after one
// pass. The clone writes those same bytes too, custom attributes included.
void TestSipSdp::roundTrip()
{
    SdpMessagePtr sdp = SipSdp::parse(kOffer);
    QVERIFY(sdp);
    const QByteArray text = SipSdp::toBytes(sdp.get());
    QVERIFY(text.contains("a=txrxmode:TxRx"));
    QVERIFY(text.contains("m=audio 8000 RTP/AVP 8 0 123"));
    SdpMessagePtr again = SipSdp::parse(text);
    QVERIFY(again);
    QCOMPARE(SipSdp::toBytes(again.get()), text);
    SdpMessagePtr copy = SipSdp::clone(sdp.get());
    QCOMPARE(SipSdp::toBytes(copy.get()), text);
}

// fromMessage finds the SDP in a request that carries one, and returns nothing for a request
// without a body.
void TestSipSdp::body()
{
    SipMessagePtr invite = SipMessage::parse(sipRequest("INVITE", "z9hG4bKs", "s@h", 1, QByteArray(), QByteArray(),
                                                        QByteArray(), kOffer));
    QVERIFY(invite);
    QVERIFY(SipSdp::fromMessage(invite.get()));
    SipMessagePtr plain = SipMessage::parse(sipRequest("INVITE", "z9hG4bKs", "s@h"));
    QVERIFY(!SipSdp::fromMessage(plain.get()));

    // Attached to a response, the length follows the body.
    SipMessagePtr resp = SipResponse::create(invite.get(), 200);
    SdpMessagePtr sdp = SipSdp::parse(kOffer);
    QVERIFY(SipSdp::attach(resp.get(), sdp.get()));
    SipMessagePtr back = SipMessage::parse(SipMessage::toBytes(resp.get()));
    QVERIFY(back);
    QCOMPARE(SipMessage::contentType(back.get()), QByteArray("application/sdp"));
    QCOMPARE(SipMessage::body(back.get()), SipSdp::toBytes(sdp.get()));
    // The parsed Content-Length must equal the size of the written SDP. attach therefore sets the
    // length from the body, rather than leaving the 0 that create writes.
    QCOMPARE(QByteArray(back->content_length->value).toInt(), SipSdp::toBytes(sdp.get()).size());
}

// An m= line without a format as the body's last line: oSIP's parser once
// read past the end of the text there (seen by the sanitizers). Each text is
// held in a buffer of exactly its size, as a received body is.
void TestSipSdp::formatlessMediaLast_data()
{
    // An ending that closes the last line (LF, CR, a stray byte then LF, or CRLF) parses as a
    // media line with port 8000 and no format. Text that simply stops after "RTP/AVP" is refused.
    QTest::addColumn<QByteArray>("ending");
    QTest::addColumn<bool>("valid");
    QTest::newRow("lf") << QByteArray("\n") << true;
    QTest::newRow("cr") << QByteArray("\r") << true;
    QTest::newRow("junk before lf") << QByteArray("\x1d\n") << true;
    QTest::newRow("crlf") << QByteArray("\r\n") << true;
    QTest::newRow("no line end") << QByteArray() << false;
}

void TestSipSdp::formatlessMediaLast()
{
    QFETCH(QByteArray, ending);
    QFETCH(bool, valid);
    const QByteArray head = kOffer.left(kOffer.indexOf("m=audio")) + "m=audio 8000 RTP/AVP";
    const QByteArray whole = head + ending;
    // Built afresh from pointer and size, so its buffer holds this text alone and is not shared
    // with whole.
    const QByteArray exact(whole.constData(), whole.size());
    SdpMessagePtr sdp = SipSdp::parse(exact);
    QCOMPARE(bool(sdp), valid);
    if (valid) {
        QCOMPARE(QByteArray(sdp_message_m_port_get(sdp.get(), 0)), QByteArray("8000"));
        // The media line has no format at index 0, so the getter returns null.
        QVERIFY(!sdp_message_m_payload_get(sdp.get(), 0, 0));
    }

    // The same as the body of a request, and the parser alone.
    SipMessagePtr invite = SipMessage::parse(sipRequest("INVITE", "z9hG4bKs", "s@h", 1, QByteArray(), QByteArray(),
                                                        QByteArray(), whole));
    QVERIFY(invite);
    // Carried as the body of an INVITE, the same text must be found as SDP exactly when the direct
    // parse succeeded.
    QCOMPARE(bool(SipSdp::fromMessage(invite.get())), bool(sdp));
    SdpMessagePtr raw = SipSdp::create();
    QVERIFY(raw);
    // parseInto fills an existing, empty description and returns 0 on success. Given a null
    // description, it must report failure rather than parse.
    QCOMPARE(SipSdp::parseInto(raw.get(), exact) == 0, valid);
    QVERIFY(SipSdp::parseInto(nullptr, exact) != 0);
}

QTEST_MAIN(TestSipSdp)
#include "tst_sipsdp.moc"
