// The local SDP offer and the readers of a remote SDP.
#include "sdptestutil.h"

#include <QtTest>

namespace {

// Unix time of the offers below and its NTP session id.
const qint64 kOfferTime = 1700000000;
const QByteArray kOfferId = QByteArray::number(quint32(1700000000LL + 2208988800LL));

// Media attributes of the first media as "name" or "name:value".
QStringList mediaAttributes(sdp_message_t* sdp)
{
    QStringList list;
    for (int i = 0; sdp_message_a_att_field_get(sdp, 0, i); ++i) {
        const char* value = sdp_message_a_att_value_get(sdp, 0, i);
        QString line = QString::fromLatin1(sdp_message_a_att_field_get(sdp, 0, i));
        if (value)
            line += QLatin1Char(':') + QString::fromLatin1(value);
        list << line;
    }
    return list;
}

SdpPtr offer(unsigned char mode, unsigned char ed137mode, const QString& freq,
             const QHostAddress& addr = QHostAddress(QStringLiteral("0.0.0.0")),
             quint16 port = 8000)
{
    sdp_message_t* sdp = nullptr;
    const pj_status_t st = CPJUtils::createSDPAt(kOfferTime, addr, port, mode, ed137mode, freq, &sdp);
    if (st != PJ_SUCCESS)
        return SdpPtr();
    return SdpPtr(sdp);
}

WG67SDPGRSInfo defaults()
{
    WG67SDPGRSInfo info;
    info.setSdpDefaults();
    return info;
}

const char* kSdpHead = "v=0\n"
                       "o=peer 1 1 IN IP4 10.0.0.9\n"
                       "s=-\n"
                       "c=IN IP4 10.0.0.9\n"
                       "t=0 0\n";

} // namespace

class TestSdpUtils : public QObject
{
    Q_OBJECT

private slots:
    void radioOfferText();
    void telephonyOffer_data();
    void telephonyOffer();
    void radioOffer_data();
    void radioOffer();
    void sessionId_data();
    void sessionId();
    void offerAddress_data();
    void offerAddress();
    void offerRefusesNonIpAddress_data();
    void offerRefusesNonIpAddress();
    void offerReadsBackWithOwnReader();

    void ed137Reader_data();
    void ed137Reader();

    void codecsMatch_data();
    void codecsMatch();
    void codecsMatchRequest_data();
    void codecsMatchRequest();
    void codecsMatchFormatlessMediaLast();

    void direction_data();
    void direction();

    void initTestCase() { parser_init(); }
};

void TestSdpUtils::radioOfferText()
{
    // Radio call (type 5), access mode 2 without coupling, frequency 118.000.
    SdpPtr sdp = offer(5, 2, QStringLiteral("118.000"));
    QVERIFY(sdp);
    const QByteArray expected = "v=0\r\n"
                                "o=tesk-terminal " + kOfferId + " " + kOfferId + " IN IP4 0.0.0.0\r\n"
                                "s=tesk-client-SIP\r\n"
                                "c=IN IP4 0.0.0.0\r\n"
                                "t=0 0\r\n"
                                "m=audio 8000 RTP/AVP 8 123\r\n"
                                "a=rtpmap:8 PCMA/8000\r\n"
                                "a=rtpmap:123 R2S/8000\r\n"
                                "a=sendrecv\r\n"
                                "a=type:Radio-TxRx\r\n"
                                "a=txrxmode:TxRx\r\n"
                                "a=fid:118.000\r\n"
                                "a=rtphe:1\r\n"
                                "a=ptime:20\r\n";
    QCOMPARE(sdpText(sdp.get()), expected);
}

void TestSdpUtils::telephonyOffer_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<QStringList>("attributes");

    const QStringList head = {"rtpmap:8 PCMA/8000", "rtpmap:101 telephone-event/8000",
                              "fmtp:101 0-15"};
    const QStringList ptime = {"ptime:20"};
    QTest::newRow("DA call, normal") << 0 << head + ptime;
    QTest::newRow("IA call, emergency") << (1 | 2 << 3) << head + ptime;
    QTest::newRow("service 1") << 32 << head + QStringList{"service:simplex"} + ptime;
    QTest::newRow("service 2") << 64 << head + QStringList{"service:simplex"} + ptime;
    QTest::newRow("service 3") << 96 << head + QStringList{"service:limited"} + ptime;
    QTest::newRow("service 4") << 128 << head + ptime;
    QTest::newRow("service 7, monitoring") << (224 | 2) << head + ptime;
    QTest::newRow("call type 6") << 6 << head + ptime;
    QTest::newRow("no mode (255)") << 255 << head + ptime;
}

void TestSdpUtils::telephonyOffer()
{
    QFETCH(int, mode);
    QFETCH(QStringList, attributes);

    // The ED-137 mode byte and the frequency play no part in a telephony offer.
    SdpPtr sdp = offer(uchar(mode), 2, QStringLiteral("118.000"));
    QVERIFY(sdp);
    QCOMPARE(mediaAttributes(sdp.get()), attributes);
    QCOMPARE(QByteArray(sdp_message_m_payload_get(sdp.get(), 0, 0)), QByteArray("8"));
    QCOMPARE(QByteArray(sdp_message_m_payload_get(sdp.get(), 0, 1)), QByteArray("101"));
    QVERIFY(!sdp_message_m_payload_get(sdp.get(), 0, 2));
    QVERIFY(!sdp_message_m_media_get(sdp.get(), 1));
    QVERIFY(!sdp_message_a_att_field_get(sdp.get(), -1, 0)); // no session attributes
}

void TestSdpUtils::radioOffer_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<int>("ed137mode");
    QTest::addColumn<QString>("freq");
    QTest::addColumn<QStringList>("attributes");

    const QStringList head = {"rtpmap:8 PCMA/8000", "rtpmap:123 R2S/8000", "sendrecv"};
    const QStringList tail = {"rtphe:1", "ptime:20"};
    const QString f = QStringLiteral("121.500");
    const QStringList fid = {"fid:121.500"};

    QTest::newRow("idle") << 5 << 0 << f << head + QStringList{"type:Radio-Idle"} + fid + tail;
    QTest::newRow("rx only") << 5 << 1 << f
                             << head + QStringList{"type:Radio-Rxonly", "txrxmode:Rx"} + fid + tail;
    QTest::newRow("tx and rx") << 5 << 2 << f
                               << head + QStringList{"type:Radio-TxRx", "txrxmode:TxRx"} + fid + tail;
    QTest::newRow("tx only") << 5 << 3 << f
                             << head + QStringList{"type:Radio-TxRx", "txrxmode:Tx"} + fid + tail;
    QTest::newRow("tx and rx, coupling") << 5 << 10 << f
                                         << head + QStringList{"type:Coupling", "txrxmode:TxRx"} + fid + tail;
    QTest::newRow("tx only, coupling") << 5 << 11 << f
                                       << head + QStringList{"type:Coupling", "txrxmode:Tx"} + fid + tail;
    QTest::newRow("rx only, coupling bit ignored") << 5 << 9 << f
                                 << head + QStringList{"type:Radio-Rxonly", "txrxmode:Rx"} + fid + tail;
    QTest::newRow("access mode 4") << 5 << 4 << f << head + fid + tail;
    QTest::newRow("no ED-137 mode") << 5 << 255 << QString() << head + tail;
    QTest::newRow("empty frequency") << 5 << 2 << QString()
                                     << head + QStringList{"type:Radio-TxRx", "txrxmode:TxRx"} + tail;
    // Priority and service bits do not turn a radio call into telephony.
    QTest::newRow("radio, urgent, service 1") << (5 | 1 << 3 | 1 << 5) << 1 << f
                                 << head + QStringList{"type:Radio-Rxonly", "txrxmode:Rx"} + fid + tail;
}

void TestSdpUtils::radioOffer()
{
    QFETCH(int, mode);
    QFETCH(int, ed137mode);
    QFETCH(QString, freq);
    QFETCH(QStringList, attributes);

    SdpPtr sdp = offer(uchar(mode), uchar(ed137mode), freq);
    QVERIFY(sdp);
    QCOMPARE(mediaAttributes(sdp.get()), attributes);
    QCOMPARE(QByteArray(sdp_message_m_payload_get(sdp.get(), 0, 1)), QByteArray("123"));
    QVERIFY(!sdp_message_m_payload_get(sdp.get(), 0, 2));
}

void TestSdpUtils::sessionId_data()
{
    QTest::addColumn<qint64>("unixSeconds");
    QTest::addColumn<quint32>("id");

    QTest::newRow("Unix epoch") << qint64(0) << quint32(2208988800U);
    QTest::newRow("last before wrap") << qint64(2085978495) << quint32(4294967295U);
    QTest::newRow("wraps to 0") << qint64(2085978496) << quint32(0);
    QTest::newRow("after wrap") << qint64(2085978496 + 17) << quint32(17);
}

void TestSdpUtils::sessionId()
{
    QFETCH(qint64, unixSeconds);
    QFETCH(quint32, id);

    QCOMPARE(CPJUtils::sdpSessionId(unixSeconds), id);
    sdp_message_t* raw = nullptr;
    QCOMPARE(CPJUtils::createSDPAt(unixSeconds, QHostAddress(QStringLiteral("10.1.1.1")), 8002, 0,
                                   255, QString(), &raw),
             PJ_SUCCESS);
    SdpPtr sdp(raw);
    QCOMPARE(QByteArray(sdp_message_o_sess_id_get(sdp.get())), QByteArray::number(id));
    QCOMPARE(QByteArray(sdp_message_o_sess_version_get(sdp.get())), QByteArray::number(id));
}

void TestSdpUtils::offerAddress_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QByteArray>("type");
    QTest::addColumn<QByteArray>("text");

    QTest::newRow("IPv4") << "192.168.10.20" << QByteArray("IP4") << QByteArray("192.168.10.20");
    QTest::newRow("IPv6") << "2001:db8::7" << QByteArray("IP6") << QByteArray("2001:db8::7");
    QTest::newRow("IPv6 with zone") << "fe80::1%1" << QByteArray("IP6") << QByteArray("fe80::1");
}

void TestSdpUtils::offerAddress()
{
    QFETCH(QString, address);
    QFETCH(QByteArray, type);
    QFETCH(QByteArray, text);

    SdpPtr sdp = offer(0, 255, QString(), QHostAddress(address), 8010);
    QVERIFY(sdp);
    QCOMPARE(QByteArray(sdp_message_o_addrtype_get(sdp.get())), type);
    QCOMPARE(QByteArray(sdp_message_o_addr_get(sdp.get())), text);
    QCOMPARE(QByteArray(sdp_message_c_addrtype_get(sdp.get(), -1, 0)), type);
    QCOMPARE(QByteArray(sdp_message_c_addr_get(sdp.get(), -1, 0)), text);
    QCOMPARE(QByteArray(sdp_message_m_port_get(sdp.get(), 0)), QByteArray("8010"));
    QVERIFY(!sdp_message_c_addr_get(sdp.get(), 0, 0)); // no media connection line
}

void TestSdpUtils::offerRefusesNonIpAddress_data()
{
    QTest::addColumn<int>("special"); // QHostAddress::SpecialAddress, -1 for a null address
    QTest::newRow("null") << -1;
    QTest::newRow("dual-stack any") << int(QHostAddress::Any);
}

void TestSdpUtils::offerRefusesNonIpAddress()
{
    QFETCH(int, special);
    const QHostAddress address = special < 0 ? QHostAddress()
                                             : QHostAddress(QHostAddress::SpecialAddress(special));

    sdp_message_t sentinel;
    sdp_message_t* sdp = &sentinel;
    QCOMPARE(CPJUtils::createSDP(address, 8000, 5, 2, QStringLiteral("118.000"), &sdp), PJ_EINVAL);
    QVERIFY(sdp == &sentinel);
}

void TestSdpUtils::offerReadsBackWithOwnReader()
{
    // The offer as a peer receives it: text, parsed again, read by the
    // ED-137 reader and the codec check.
    sdp_message_t* raw = nullptr;
    QCOMPARE(CPJUtils::createSDP(QHostAddress(QStringLiteral("10.2.3.4")), 8020, 5, 2,
                                 QStringLiteral("118.000"), &raw),
             PJ_SUCCESS);
    SdpPtr sent(raw);
    SdpPtr received = parseSdp(sdpText(sent.get()));
    QVERIFY(received);

    WG67SDPGRSInfo info;
    QVERIFY(CPJUtils::checkForEd137RadioMatch(received.get(), info));
    QCOMPARE(info.type, QStringLiteral("Radio-TxRx"));
    QCOMPARE(info.txrxmode, QStringLiteral("TxRx"));
    QCOMPARE(info.fid, QStringLiteral("118.000"));
    QCOMPARE(int(info.rtphe), 1);

    QHostAddress addr;
    quint16 port = 0;
    QString service;
    QVERIFY(CPJUtils::checkForCodecsMatch(received.get(), addr, port, service));
    QCOMPARE(addr, QHostAddress(QStringLiteral("10.2.3.4")));
    QCOMPARE(int(port), 8020);
    QVERIFY(service.isEmpty());
    QCOMPARE(CPJUtils::getSDPDirection(received.get()), PJMEDIA_DIR_ENCODING_DECODING);
}

void TestSdpUtils::ed137Reader_data()
{
    QTest::addColumn<QByteArray>("media");
    QTest::addColumn<bool>("result");
    QTest::addColumn<WG67SDPGRSInfo>("expected");

    const QByteArray audio = "m=audio 5000 RTP/AVP 8 123\n";

    WG67SDPGRSInfo all = defaults();
    all.ls_pl = "LSDeletionEnabled";
    all.ls_execute = "DeleteLS";
    all.type = "Coupling";
    all.txrxmode = "Rx";
    all.bss = "RSSI";
    all.rtphe = 1;
    all.fid = QString::fromUtf8("118.000 Tour\xc3\xa9");
    all.sigtime = 30;
    all.ptt_rep = 3;
    all.ptt_id = 12;
    all.r2s_kap = 300;
    all.r2s_kam = 5;
    QTest::newRow("every attribute")
        << audio + "a=ls-pl:LSDeletionEnabled\na=ls-execute:DeleteLS\na=type:Coupling\n"
                   "a=txrxmode:Rx\na=bss:RSSI\na=rtphe:1\na=fid:118.000 Tour\xc3\xa9\n"
                   "a=sigtime:30\na=ptt_rep:3\na=ptt-id:12\na=R2S-KeepAlivePeriod:300\n"
                   "a=R2S-KeepAliveMultiplier:5\n"
        << true << all;

    QTest::newRow("none") << audio + "a=rtpmap:8 PCMA/8000\n" << false << defaults();

    WG67SDPGRSInfo rtphe2 = defaults();
    rtphe2.rtphe = 2;
    QTest::newRow("only rtphe") << audio + "a=rtphe:2\n" << true << rtphe2;
    QTest::newRow("rtphe not a number") << audio + "a=rtphe:x\n" << false << defaults();

    WG67SDPGRSInfo rtphe44 = defaults();
    rtphe44.rtphe = 44;
    QTest::newRow("rtphe low byte") << audio + "a=rtphe:300\n" << true << rtphe44;
    QTest::newRow("rtphe beyond 16 bits") << audio + "a=rtphe:70000\n" << false << defaults();

    WG67SDPGRSInfo rtphe0 = defaults();
    rtphe0.rtphe = 0;
    QTest::newRow("rtphe 256 reads as 0") << audio + "a=rtphe:256\n" << true << rtphe0;

    QTest::newRow("name case matters") << audio + "a=Fid:118.000\na=RTPHE:1\n" << false
                                       << defaults();

    WG67SDPGRSInfo later = defaults();
    later.fid = "121.500";
    later.rtphe = 3;
    QTest::newRow("later attribute wins")
        << audio + "a=fid:118.000\na=rtphe:1\n" + "m=audio 5002 RTP/AVP 8\na=fid:121.500\na=rtphe:3\n"
        << true << later;

    WG67SDPGRSInfo second = defaults();
    second.txrxmode = "Tx";
    QTest::newRow("second media is read")
        << QByteArray("m=video 5004 RTP/AVP 31\nm=audio 5000 RTP/AVP 8\na=txrxmode:Tx\n") << false
        << second;

    QTest::newRow("session attributes are not read")
        << QByteArray("a=rtphe:1\na=fid:118.000\n") + audio << false << defaults();

    WG67SDPGRSInfo badNumbers = defaults();
    badNumbers.r2s_kap = 4294967295U;
    QTest::newRow("unreadable numbers keep their defaults")
        << audio + "a=sigtime:soon\na=ptt_rep:-1\na=ptt-id:12x\na=R2S-KeepAliveMultiplier:4294967296\n"
                   "a=R2S-KeepAlivePeriod:4294967295\n"
        << false << badNumbers;

    WG67SDPGRSInfo reset = defaults();
    reset.sigtime = 7;
    QTest::newRow("a bad value after a good one puts the default back")
        << audio + "a=sigtime:7\na=ptt-id:9\na=ptt-id:nine\n" << false << reset;

    WG67SDPGRSInfo emptyText = defaults();
    emptyText.bss = QString();
    QTest::newRow("text without value") << audio + "a=bss\n" << false << emptyText;
}

void TestSdpUtils::ed137Reader()
{
    QFETCH(QByteArray, media);
    QFETCH(bool, result);
    QFETCH(WG67SDPGRSInfo, expected);

    SdpPtr sdp = parseSdp(kSdpHead + media);
    QVERIFY(sdp);

    // A record left over from another call: the reader must reset it.
    WG67SDPGRSInfo info;
    info.is_local_grs = true;
    info.grs_name = "GRS-1";
    info.ls_pl = info.ls_execute = info.type = info.txrxmode = info.bss = info.fid = "stale";
    info.rtphe = 9;
    info.sigtime = info.ptt_rep = info.r2s_kap = info.r2s_kam = 99;
    info.ptt_id = 99;

    QCOMPARE(CPJUtils::checkForEd137RadioMatch(sdp.get(), info), result);
    QCOMPARE(info.is_local_grs, true);
    QCOMPARE(info.grs_name, QStringLiteral("GRS-1"));
    QCOMPARE(info.ls_pl, expected.ls_pl);
    QCOMPARE(info.ls_execute, expected.ls_execute);
    QCOMPARE(info.type, expected.type);
    QCOMPARE(info.txrxmode, expected.txrxmode);
    QCOMPARE(info.bss, expected.bss);
    QCOMPARE(int(info.rtphe), int(expected.rtphe));
    QCOMPARE(info.fid, expected.fid);
    QCOMPARE(info.sigtime, expected.sigtime);
    QCOMPARE(info.ptt_rep, expected.ptt_rep);
    QCOMPARE(int(info.ptt_id), int(expected.ptt_id));
    QCOMPARE(info.r2s_kap, expected.r2s_kap);
    QCOMPARE(info.r2s_kam, expected.r2s_kam);
}

void TestSdpUtils::codecsMatch_data()
{
    QTest::addColumn<QByteArray>("sdp");
    QTest::addColumn<bool>("match");
    QTest::addColumn<QString>("address");
    QTest::addColumn<int>("port");
    QTest::addColumn<QString>("service");

    const QByteArray head = "v=0\no=peer 1 1 IN IP4 10.0.0.9\ns=-\n";
    const QByteArray sessionC = "c=IN IP4 10.0.0.9\n";
    const QByteArray t = "t=0 0\n";
    // Unchanged outputs are the sentinels set by the test.
    const QString keep = QStringLiteral("192.0.2.1");

    QTest::newRow("second media is audio with PCMA")
        << head + sessionC + t + "m=video 5004 RTP/AVP 31\nm=audio 5000 RTP/AVP 0 8\n" << true
        << "10.0.0.9" << 5000 << "";
    QTest::newRow("media connection line wins")
        << head + sessionC + t + "m=audio 6000 RTP/AVP 8\nc=IN IP4 10.0.0.77\n" << true
        << "10.0.0.77" << 6000 << "";
    QTest::newRow("IPv6 media address")
        << head + t + "m=audio 6002 RTP/AVP 8\nc=IN IP6 2001:db8::5\n" << true << "2001:db8::5"
        << 6002 << "";
    QTest::newRow("no connection line at all")
        << head + t + "m=audio 6004 RTP/AVP 8\n" << true << QString() << 6004 << "";
    QTest::newRow("no PCMA") << head + sessionC + t + "m=audio 5000 RTP/AVP 0 18 101\n" << false
                             << keep << 1 << "";
    QTest::newRow("media type is exact")
        << head + sessionC + t + "m=Audio 5000 RTP/AVP 8\n" << false << keep << 1 << "";
    QTest::newRow("service from an earlier media")
        << head + sessionC + t
               + "m=video 5004 RTP/AVP 31\na=service:limited\n"
                 "m=audio 5000 RTP/AVP 8\na=service:simplex\n"
        << true << "10.0.0.9" << 5000 << "limited";
    QTest::newRow("service set although nothing matches")
        << head + sessionC + t + "m=audio 5000 RTP/AVP 0\na=service:simplex\n" << false << keep << 1
        << "simplex";
    QTest::newRow("service name is exact")
        << head + sessionC + t + "m=audio 5000 RTP/AVP 8\na=Service:simplex\n" << true
        << "10.0.0.9" << 5000 << "";
    QTest::newRow("first service of a media")
        << head + sessionC + t + "m=audio 5000 RTP/AVP 8\na=service:limited\na=service:simplex\n"
        << true << "10.0.0.9" << 5000 << "limited";
}

void TestSdpUtils::codecsMatch()
{
    QFETCH(QByteArray, sdp);
    QFETCH(bool, match);
    QFETCH(QString, address);
    QFETCH(int, port);
    QFETCH(QString, service);

    SdpPtr parsed = parseSdp(sdp);
    QVERIFY(parsed);
    QHostAddress mediaAddress(QStringLiteral("192.0.2.1"));
    quint16 mediaPort = 1;
    QString mediaService = QStringLiteral("stale");
    QCOMPARE(CPJUtils::checkForCodecsMatch(parsed.get(), mediaAddress, mediaPort, mediaService),
             match);
    QCOMPARE(mediaAddress, address.isEmpty() ? QHostAddress() : QHostAddress(address));
    QCOMPARE(int(mediaPort), port);
    QCOMPARE(mediaService, service);
}

void TestSdpUtils::codecsMatchRequest_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("match");

    QTest::newRow("SDP body") << QByteArray(kSdpHead) + "m=audio 7000 RTP/AVP 8\n" << true;
    QTest::newRow("SDP without PCMA") << QByteArray(kSdpHead) + "m=audio 7000 RTP/AVP 0\n" << false;
    QTest::newRow("no body") << QByteArray() << false;
    QTest::newRow("body is not SDP") << QByteArray("<xml>hello</xml>\n") << false;
}

void TestSdpUtils::codecsMatchRequest()
{
    QFETCH(QByteArray, body);
    QFETCH(bool, match);

    const QByteArray wireBody = crlf(body);
    QByteArray text = "INVITE sip:200@10.0.0.1 SIP/2.0\n"
                      "Via: SIP/2.0/UDP 10.0.0.9:5060;branch=z9hG4bK77\n"
                      "From: <sip:100@10.0.0.9>;tag=a1\n"
                      "To: <sip:200@10.0.0.1>\n"
                      "Call-ID: c1@10.0.0.9\n"
                      "CSeq: 1 INVITE\n"
                      "Contact: <sip:100@10.0.0.9>\n";
    if (!body.isEmpty())
        text += "Content-Type: application/sdp\n";
    text += "Content-Length: " + QByteArray::number(wireBody.size()) + "\n\n" + body;
    MsgPtr msg = parseMessage(text);
    QVERIFY(msg);

    QHostAddress addr;
    quint16 port = 0;
    QString service;
    QCOMPARE(CPJUtils::checkForCodecsMatch(msg.get(), addr, port, service), match);
    if (match) {
        QCOMPARE(addr, QHostAddress(QStringLiteral("10.0.0.9")));
        QCOMPARE(int(port), 7000);
    }
}

// A body whose last line is an m= line without a format, ended by LF alone:
// the SDP parser once read past the end of the copy made of the body.
void TestSdpUtils::codecsMatchFormatlessMediaLast()
{
    MsgPtr msg = parseMessage("INVITE sip:200@10.0.0.1 SIP/2.0\n"
                              "Via: SIP/2.0/UDP 10.0.0.9:5060;branch=z9hG4bK78\n"
                              "From: <sip:100@10.0.0.9>;tag=a1\n"
                              "To: <sip:200@10.0.0.1>\n"
                              "Call-ID: c2@10.0.0.9\n"
                              "CSeq: 1 INVITE\n"
                              "Contact: <sip:100@10.0.0.9>\n"
                              "Content-Length: 0\n\n");
    QVERIFY(msg);
    const QByteArray body = QByteArray(kSdpHead) + "m=audio 7000 RTP/AVP\n";
    QCOMPARE(osip_message_set_body(msg.get(), body.constData(), size_t(body.size())), 0);
    QCOMPARE(osip_message_set_content_type(msg.get(), "application/sdp"), 0);
    QHostAddress addr;
    quint16 port = 0;
    QString service;
    QVERIFY(!CPJUtils::checkForCodecsMatch(msg.get(), addr, port, service));
}

void TestSdpUtils::direction_data()
{
    QTest::addColumn<QByteArray>("sdp");
    QTest::addColumn<int>("dir");

    const QByteArray head = "v=0\no=peer 1 1 IN IP4 10.0.0.9\ns=-\n";
    const QByteArray c = "c=IN IP4 10.0.0.9\n";
    const QByteArray t = "t=0 0\n";
    const QByteArray m = "m=audio 5000 RTP/AVP 8\n";

    QTest::newRow("no attribute") << head + c + t + m << int(PJMEDIA_DIR_ENCODING_DECODING);
    QTest::newRow("sendrecv") << head + c + t + m + "a=sendrecv\n"
                              << int(PJMEDIA_DIR_ENCODING_DECODING);
    QTest::newRow("sendonly") << head + c + t + m + "a=sendonly\n" << int(PJMEDIA_DIR_ENCODING);
    QTest::newRow("recvonly") << head + c + t + m + "a=recvonly\n" << int(PJMEDIA_DIR_DECODING);
    QTest::newRow("inactive") << head + c + t + m + "a=inactive\n" << int(PJMEDIA_DIR_NONE);
    QTest::newRow("sendonly before recvonly")
        << head + c + t + m + "a=recvonly\na=sendonly\n" << int(PJMEDIA_DIR_ENCODING);
    QTest::newRow("recvonly before inactive")
        << head + c + t + m + "a=inactive\na=recvonly\n" << int(PJMEDIA_DIR_DECODING);
    QTest::newRow("session hold address")
        << head + "c=IN IP4 0.0.0.0\n" + t + m + "a=sendonly\n" << int(PJMEDIA_DIR_NONE);
    QTest::newRow("media hold address")
        << head + c + t + m + "c=IN IP4 0.0.0.0\na=sendrecv\n" << int(PJMEDIA_DIR_NONE);
    QTest::newRow("media address over session hold address")
        << head + "c=IN IP4 0.0.0.0\n" + t + m + "c=IN IP4 10.0.0.8\na=recvonly\n"
        << int(PJMEDIA_DIR_DECODING);
    QTest::newRow("address 0") << head + "c=IN IP4 0\n" + t + m << int(PJMEDIA_DIR_NONE);
    QTest::newRow("only the first media counts")
        << head + c + t + m + "m=audio 5002 RTP/AVP 8\na=inactive\n"
        << int(PJMEDIA_DIR_ENCODING_DECODING);
    QTest::newRow("attribute names are exact")
        << head + c + t + m + "a=SENDONLY\n" << int(PJMEDIA_DIR_ENCODING_DECODING);
}

void TestSdpUtils::direction()
{
    QFETCH(QByteArray, sdp);
    QFETCH(int, dir);

    SdpPtr parsed = parseSdp(sdp);
    QVERIFY(parsed);
    QCOMPARE(int(CPJUtils::getSDPDirection(parsed.get())), dir);
}

QTEST_GUILESS_MAIN(TestSdpUtils)
#include "tst_sdputils_sdp.moc"
