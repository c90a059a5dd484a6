// The checks a received request passes before the stack lets it on.
#include "sipwire.h"

#include "Sbc/sipstack/siprequestcheck.h"

#include <QtTest>

class TestSipRequestCheck : public QObject {
    Q_OBJECT
private slots:
    void sipUris_data();
    void sipUris();
    void versions_data();
    void versions();
    void requestUriText_data();
    void requestUriText();
};

// Rows that must pass cover a capitalised SIPS scheme, a user with a password, escaped and
// parameterised user parts, bracketed IPv6 hosts with or without a port, parameters and headers
// after the host, a dial string holding '*' and '#', and hosts with an underscore or a trailing
// dot. The check therefore accepts more than strict host-name grammar.
void TestSipRequestCheck::sipUris_data()
{
    QTest::addColumn<QByteArray>("uri");
    QTest::addColumn<bool>("wellFormed");
    QTest::newRow("host") << QByteArray("sip:example.com") << true;
    QTest::newRow("user, host, port") << QByteArray("sip:alice@10.0.0.1:5062") << true;
    QTest::newRow("sips in capitals") << QByteArray("SIPS:alice@example.com") << true;
    QTest::newRow("user and password") << QByteArray("sip:alice:secret@example.com") << true;
    QTest::newRow("escaped user") << QByteArray("sip:sips%3Auser%40example.com@example.net") << true;
    QTest::newRow("parameter in the user") << QByteArray("sip:user;par=u%40example.net@example.com") << true;
    QTest::newRow("IPv6 with port") << QByteArray("sip:[2001:db8::10]:5070") << true;
    QTest::newRow("IPv6 mapped IPv4") << QByteArray("sip:bob@[::ffff:192.0.2.1]") << true;
    QTest::newRow("parameters and headers") << QByteArray("sip:bob@example.com;transport=udp;lr?Subject=x&Priority=urgent") << true;
    QTest::newRow("dial string with '#'") << QByteArray("sip:*21#3001@10.0.0.1;user=phone") << true;
    QTest::newRow("underscore in the host") << QByteArray("sip:bob@pbx_1.example.com") << true;
    QTest::newRow("trailing dot") << QByteArray("sip:bob@example.com.") << true;

    // Rows that must fail: a bracket left open, or one holding anything but a single IPv6 address
    // (a zone suffix counts as extra), an IPv6 host without brackets, text after the closing
    // bracket, a port that is empty, not numeric or given twice, an empty host or user, a bare
    // angle bracket or space, an escape that is not '%' with two hex digits, and any scheme other
    // than sip or sips.
    QTest::newRow("unclosed IPv6") << QByteArray("sip:[::1") << false;
    QTest::newRow("user and unclosed IPv6") << QByteArray("sip:user@[2001:db8::10") << false;
    QTest::newRow("IPv6 not an address") << QByteArray("sip:[1::2::3]") << false;
    QTest::newRow("IPv6 with a scope") << QByteArray("sip:[fe80::1%eth0]") << false;
    QTest::newRow("IPv6 without brackets") << QByteArray("sip:user@2001:db8::10") << false;
    QTest::newRow("text after the IPv6 host") << QByteArray("sip:[::1]x") << false;
    QTest::newRow("empty port") << QByteArray("sip:bob@example.com:") << false;
    QTest::newRow("port with letters") << QByteArray("sip:bob@example.com:50a0") << false;
    QTest::newRow("two ports") << QByteArray("sip:a@b:5060:1") << false;
    QTest::newRow("no host") << QByteArray("sip:bob@") << false;
    QTest::newRow("empty user") << QByteArray("sip:@example.com") << false;
    QTest::newRow("angle bracket") << QByteArray("sip:a@<b") << false;
    QTest::newRow("space in the parameters") << QByteArray("sip:a@b; lr") << false;
    QTest::newRow("bad escape") << QByteArray("sip:b%zzb@example.com") << false;
    QTest::newRow("cut escape") << QByteArray("sip:b%4@example.com") << false;
    // The explicit length of 19 keeps the embedded NUL and the bytes after it. Without it the
    // constructor would stop at the NUL, and the row would test "sip:b" instead.
    QTest::newRow("NUL in the user") << QByteArray("sip:b\0b@example.com", 19) << false;
    QTest::newRow("other scheme") << QByteArray("tel:+123") << false;
}

void TestSipRequestCheck::sipUris()
{
    QFETCH(QByteArray, uri);
    QFETCH(bool, wellFormed);
    QCOMPARE(SipRequestCheck::isWellFormedSipUri(uri), wellFormed);
}

// isSip20 gives two answers: whether the token is version 2.0, and through the pointer whether it
// is malformed at all. The protocol name matches in any case, and leading zeros are ignored in
// both numbers. A well-formed other version (7.0, 2.1, or a major number too big for any integer)
// is not 2.0 and still not malformed.
void TestSipRequestCheck::versions_data()
{
    QTest::addColumn<QByteArray>("version");
    QTest::addColumn<bool>("sip20");
    QTest::addColumn<bool>("malformed");
    QTest::newRow("2.0") << QByteArray("SIP/2.0") << true << false;
    QTest::newRow("lower case") << QByteArray("sip/2.0") << true << false;
    QTest::newRow("leading zeros") << QByteArray("SIP/02.00") << true << false;
    QTest::newRow("7.0") << QByteArray("SIP/7.0") << false << false;
    QTest::newRow("2.1") << QByteArray("SIP/2.1") << false << false;
    QTest::newRow("huge") << QByteArray("SIP/99999999999999999999999.0") << false << false;
    QTest::newRow("no minor") << QByteArray("SIP/2") << false << true;
    QTest::newRow("letters") << QByteArray("SIP/a.b") << false << true;
    QTest::newRow("other protocol") << QByteArray("HTTP/1.1") << false << true;
    QTest::newRow("empty") << QByteArray() << false << true;
}

void TestSipRequestCheck::versions()
{
    QFETCH(QByteArray, version);
    QFETCH(bool, sip20);
    QFETCH(bool, malformed);
    // The flag starts as the opposite of the expected value, so the second comparison passes only
    // if isSip20 really writes it, whichever way the row goes.
    bool wasMalformed = !malformed;
    QCOMPARE(SipRequestCheck::isSip20(version, &wasMalformed), sip20);
    QCOMPARE(wasMalformed, malformed);
}

// requestUriText returns the URI token of the request line without checking its syntax, so an
// unclosed IPv6 URI comes back as it is. Blank lines before the request line are skipped, a bare
// LF also ends a line, and two spaces after the method still give the URI. A line with no version
// after the URI yields an empty array.
void TestSipRequestCheck::requestUriText_data()
{
    QTest::addColumn<QByteArray>("datagram");
    QTest::addColumn<QByteArray>("uri");
    QTest::newRow("plain") << QByteArray("OPTIONS sip:a@b SIP/2.0\r\nVia: x\r\n") << QByteArray("sip:a@b");
    QTest::newRow("leading blank lines") << QByteArray("\r\n\r\nBYE sip:[::1 SIP/2.0\r\n") << QByteArray("sip:[::1");
    QTest::newRow("bare LF") << QByteArray("INFO sip:x SIP/2.0\nVia: y\n") << QByteArray("sip:x");
    QTest::newRow("two spaces") << QByteArray("INFO  sip:x SIP/2.0\r\n") << QByteArray("sip:x");
    QTest::newRow("no version") << QByteArray("INFO sip:x\r\n") << QByteArray();
}

void TestSipRequestCheck::requestUriText()
{
    QFETCH(QByteArray, datagram);
    QFETCH(QByteArray, uri);
    // The datagram is raw text and is never parsed as a SIP message here, so the extraction also
    // works on requests the parser would refuse.
    QCOMPARE(SipRequestCheck::requestUriText(datagram), uri);
}

QTEST_GUILESS_MAIN(TestSipRequestCheck)
#include "tst_siprequestcheck.moc"
