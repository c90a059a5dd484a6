// unpackPacket: round trips through the writers, odd and broken documents.

#include "sbcp2describe.h"

#include "Sbc/protocols/sbc-p2-Def/sbcp2protocol.h"

#include <QtTest>

#include <memory>

using namespace SBCP2Protocol;

// Tests unpackPacket, which turns one protocol document into a packet object plus its packet type,
// command and message classes. Round-trip rows build a packet, write it with its own writer, read
// it back and compare both a text description and the rewritten document. The odd-input rows feed
// hand-made, case-shifted, truncated and malformed documents and pin down what the reader keeps or
// drops. Further tests read every prefix of written documents and check how 32-bit ids are folded
// or reported as out of range. Packets travel through the data table as shared_ptr, which needs
// this metatype declaration.
Q_DECLARE_METATYPE(std::shared_ptr<SBCP2Protocol::QCustomSBCP2Packet>)

namespace {

// "<res>/<cmd>/<msg>: <packet>"
QString describe(EPacketType res, EPacketCmdDesc cmd, EPacketMsgDesc msg, const QObject* packet)
{
    using namespace Sbcp2Describe;
    // Joins the three classes and the packet description into one line, so a single QCOMPARE
    // checks every output of unpackPacket at once.
    return QStringLiteral("%1/%2/%3: %4")
        .arg(enumName(res, {"ptNone", "ptCmd", "ptMsg", "ptResp"}),
             enumName(cmd, {"pcdNone", "pcdCS", "pcdCM", "pcdKA"}), enumName(msg, {"pmdNone", "pmdSS"}),
             Sbcp2Describe::packet(packet));
}

// Holds every output of one unpackPacket call; the packet is owned here and freed when the value
// goes away.
struct Unpacked
{
    std::unique_ptr<QObject> packet;
    // -1 lies outside every name list passed to enumName, so a class the reader never sets stays
    // distinct from every real value.
    EPacketType res = EPacketType(-1);
    EPacketCmdDesc cmd = EPacketCmdDesc(-1);
    EPacketMsgDesc msg = EPacketMsgDesc(-1);

    QString describe() const { return ::describe(res, cmd, msg, packet.get()); }
};

Unpacked unpack(const QByteArray& doc)
{
    Unpacked u;
    // unpackPacket takes its outputs in the order cmd, msg, res and returns the packet or null;
    // the unique_ptr takes ownership of whatever comes back.
    u.packet.reset(unpackPacket(doc, u.cmd, u.msg, u.res));
    return u;
}

// Returns the document the packet's own writer produces, the same bytes the round-trip and cut-off
// tests feed back to the reader.
QByteArray written(const QCustomSBCP2Packet& packet)
{
    QByteArray pkt;
    packet.SBC_P2_Packet(pkt);
    return pkt;
}

// Builds one mux entry from its id, input and output ends and off flag, keeping the table rows
// short.
CMUXDesc mux(quint32 id, quint8 inMedia, quint32 inStream, quint8 outMedia, quint32 outStream, bool off)
{
    CMUXDesc m;
    m.id = id;
    m.in.media_id = inMedia;
    m.in.stream_id = inStream;
    m.out.media_id = outMedia;
    m.out.stream_id = outStream;
    m.off = off;
    return m;
}

QList<CMediaDesc> sampleMedia()
{
    // Four entries that cover a default and a non-default flag, empty fmtp and name, the largest
    // 32-bit rate, XML special characters that need escaping and multi-byte UTF-8 text.
    return {CMediaDesc(8, 8000, QString(), QStringLiteral("PCMA"), true),
            CMediaDesc(101, 8000, QStringLiteral("0-15"), QStringLiteral("telephone-event"), false),
            CMediaDesc(0, 4294967295u, QString(), QString(), false),
            CMediaDesc(96, 48000, QStringLiteral("a=\"1\" & b<2>"), QString::fromUtf8("Opus \xc3\xa9t\xc3\xa9 &amp;"), true)};
}

// A create command for an RTP stream, carried by every document below that
// starts from it.
const QByteArray kCreateHead =
    "<CMD name=\"cs\" id=\"1\"><STREAM id=\"5\" type=\"rtp\" dir=\"in\">";
// Closes what kCreateHead opens, so create() can place any body inside stream 5 of type rtp,
// direction in.
const QByteArray kCreateTail = "</STREAM></CMD>";

QByteArray create(const QByteArray& body)
{
    // For example, create("<MEDIA/>") yields the head, then <MEDIA/>, then </STREAM></CMD>, one
    // complete create command.
    return kCreateHead + body + kCreateTail;
}

} // namespace

// Qt Test cases for the reader; each _data slot fills the table its same-named slot runs once per
// row.
class TestSbcp2Reader : public QObject
{
    Q_OBJECT
private slots:
    void roundTrip_data();
    void roundTrip();
    void oddInputs_data();
    void oddInputs();
    void everyCutOffDocument();
    void idsOf32Bits_data();
    void idsOf32Bits();
};

// Each row pairs a packet with the description expected after writing and reading it; an empty
// expectation means the reader should give back exactly what was written.
void TestSbcp2Reader::roundTrip_data()
{
    QTest::addColumn<std::shared_ptr<QCustomSBCP2Packet>>("packet");
    QTest::addColumn<QString>("expected");   // empty: the same as the written packet

    {
        // The negative ids -7 and -3 check that signed values survive; IPv4 local and IPv6 remote
        // addresses and the top port 65535 are written and read again.
        auto cs = std::make_shared<QCS_SBCP2CMDPacket>(-7, -3, sdIn, nullptr);
        CRTPParams rtp;
        rtp.trType = ttUDP;
        rtp.localAddr = QHostAddress(QStringLiteral("192.168.1.10"));
        rtp.localPort = 8000;
        rtp.remoteAddr = QHostAddress(QStringLiteral("2001:db8::7"));
        rtp.remotePort = 65535;
        rtp.isActive = true;
        rtp.OffRTCP = true;
        cs->setRTPStream(rtp);
        cs->setMediaList(sampleMedia());
        QTest::newRow("cs create rtp, active, no rtcp") << std::shared_ptr<QCustomSBCP2Packet>(cs) << QString();
    }
    {
        // No remote address is set, so the null address must round-trip; 2147483647 is the largest
        // stream id that fits a signed 32-bit int.
        auto cs = std::make_shared<QCS_SBCP2CMDPacket>(2, 2147483647, sdOut, nullptr);
        CRTPParams rtp;
        rtp.trType = ttSCTP;
        rtp.localAddr = QHostAddress(QStringLiteral("10.0.0.1"));
        rtp.localPort = 1;
        rtp.isActive = false;
        rtp.OffRTCP = false;
        cs->setRTPStream(rtp);
        QTest::newRow("cs create rtp, serving, null remote") << std::shared_ptr<QCustomSBCP2Packet>(cs) << QString();
    }
    {
        auto cs = std::make_shared<QCS_SBCP2CMDPacket>(3, 0, sdOut, nullptr);
        CFileParams file;
        // The path mixes multi-byte UTF-8 text, an ampersand and angle brackets, which the writer
        // must escape and the reader must restore.
        file.place = QString::fromUtf8("/m\xc3\xa9\x64ia/a&b <1>.wav");
        cs->setFileStream(file);
        cs->setMediaList(sampleMedia().mid(0, 1));
        QTest::newRow("cs create file") << std::shared_ptr<QCustomSBCP2Packet>(cs) << QString();
    }
    {
        auto cs = std::make_shared<QCS_SBCP2CMDPacket>(4, 9, sdIn, nullptr);
        QTest::newRow("cs create sbc") << std::shared_ptr<QCustomSBCP2Packet>(cs) << QString();
    }
    {
        // The constructor without a direction makes a destroy command; the description is given
        // outright because it is a fixed text.
        auto cs = std::make_shared<QCS_SBCP2CMDPacket>(5, -12, nullptr);
        QTest::newRow("cs destroy") << std::shared_ptr<QCustomSBCP2Packet>(cs)
                                    << "ptCmd/pcdCS/pmdNone: cs id=5 stream=-12 destroy";
    }
    {
        auto cm = std::make_shared<QCM_SBCP2CMDPacket>(6, nullptr);
        // Entry 2 is off and has zero ends, yet its expected text shows 8/100>0/200: the reader
        // fills it from entry 1, the entry read before it.
        cm->setMuxList({mux(1, 8, 100, 0, 200, false), mux(2, 0, 0, 0, 0, true),
                        mux(4294967295u, 255, 4294967295u, 1, 7, false)});
        // The ends of an entry that is off mean nothing and are not written;
        // the reader leaves them as the entry before left them.
        QTest::newRow("cm") << std::shared_ptr<QCustomSBCP2Packet>(cm)
                            << "ptCmd/pcdCM/pmdNone: cm id=6 mux=[1:8/100>0/200,2:8/100>0/200/off,"
                               "4294967295:255/4294967295>1/7]";
    }
    {
        auto ka = std::make_shared<QKA_SBCP2CMDPacket>(0, nullptr);
        ka->setTimeOut(13000);
        QTest::newRow("ka") << std::shared_ptr<QCustomSBCP2Packet>(ka)
                            << "ptCmd/pcdKA/pmdNone: ka id=0 timeout=13000";
    }
    {
        // -2147483647 - 1 spells the smallest int without a literal that overflows; 4294967295 is
        // the largest timeout.
        auto ka = std::make_shared<QKA_SBCP2CMDPacket>(-2147483647 - 1, nullptr);
        ka->setTimeOut(4294967295u);
        QTest::newRow("ka extremes") << std::shared_ptr<QCustomSBCP2Packet>(ka) << QString();
    }
    {
        // Entries that are off are not written; the written entries carry no id.
        auto ss = std::make_shared<QSS_SBCP2MSGPacket>(8, 4000000000u, stFile, sdIn, nullptr);
        // The expected mux list drops entry 3, which is off, and shows ids 7 and 9 as 0 because
        // the written entries carry no id.
        ss->setStatus(ssOff);
        ss->setMediaList(sampleMedia());
        ss->setMUXList({mux(3, 1, 2, 3, 4, true), mux(7, 8, 1, 0, 2, false), mux(9, 96, 5, 97, 6, false)});
        QTest::newRow("ss") << std::shared_ptr<QCustomSBCP2Packet>(ss)
                            << "ptMsg/pcdNone/pmdSS: ss id=8 stream=4000000000 stFile sdIn ssOff "
                               "media=[8/8000//PCMA/def,101/8000/0-15/telephone-event,0/4294967295//,"
                               "96/48000/a=\"1\" & b<2>/Opus \u00e9t\u00e9 &amp;/def] "
                               "mux=[0:8/1>0/2,0:96/5>97/6]";
    }
    {
        auto ss = std::make_shared<QSS_SBCP2MSGPacket>(9, 1, stSBC, sdOut, nullptr);
        ss->setStatus(ssOn);
        QTest::newRow("ss empty") << std::shared_ptr<QCustomSBCP2Packet>(ss) << QString();
    }
    {
        // A response with no setResult call reads back as result 0 with an empty description.
        auto resp = std::make_shared<QSBCP2RESPPacket>(10, QStringLiteral("cs"), nullptr);
        QTest::newRow("resp ok") << std::shared_ptr<QCustomSBCP2Packet>(resp)
                                 << "ptResp/pcdCS/pmdNone: resp id=10 name='cs' result=0 desc=''";
    }
    {
        auto resp = std::make_shared<QSBCP2RESPPacket>(11, QStringLiteral("cm"), nullptr);
        // The description holds braces and a bar, which must come back unchanged.
        resp->setResult(4, QStringLiteral("7{not found}|8{stream 2 is not found}"));
        QTest::newRow("resp error") << std::shared_ptr<QCustomSBCP2Packet>(resp) << QString();
    }
    {
        // An unknown command name still yields a response packet; only its command class falls to
        // pcdNone.
        auto resp = std::make_shared<QSBCP2RESPPacket>(12, QStringLiteral("foo"), nullptr);
        resp->setResult(3, QStringLiteral("<&>"));
        QTest::newRow("resp unknown name") << std::shared_ptr<QCustomSBCP2Packet>(resp)
                                           << "ptResp/pcdNone/pmdNone: resp id=12 name='foo' result=3 desc='<&>'";
    }
}

// Writes the packet, reads it back, checks the classes and contents, and then checks that the read
// packet writes the same bytes.
void TestSbcp2Reader::roundTrip()
{
    QFETCH(std::shared_ptr<QCustomSBCP2Packet>, packet);
    QFETCH(QString, expected);

    const Unpacked read = unpack(written(*packet));
    QVERIFY2(read.packet, qPrintable(read.describe()));
    // The unique_ptr in Unpacked owns the packet, so the reader must not hand it to a parent as
    // well.
    QVERIFY(read.packet->parent() == nullptr);

    // Builds the expected text from the source packet: the command class comes from CMD() for
    // commands or from the command name for responses, and only an ss packet names a message
    // class.
    if (expected.isEmpty()) {
        EPacketCmdDesc cmd = pcdNone;
        if (auto* command = qobject_cast<QCustomSBCP2CMDPacket*>(packet.get()))
            cmd = command->CMD();
        else if (auto* resp = qobject_cast<QSBCP2RESPPacket*>(packet.get()))
            cmd = getPacketCmdEnum(resp->commandName());
        const EPacketMsgDesc msg = qobject_cast<QSS_SBCP2MSGPacket*>(packet.get()) ? pmdSS : pmdNone;
        expected = describe(packet->type(), cmd, msg, packet.get());
    }
    QCOMPARE(read.describe(), expected);

    // What was read writes the same document again.
    auto* again = qobject_cast<QCustomSBCP2Packet*>(read.packet.get());
    QVERIFY(again);
    // Comparing the two written documents catches fields that the description does not show.
    QCOMPARE(written(*again), written(*packet));
}

// Each row is a raw document and the exact description the reader must produce; "null" in the text
// stands for no packet.
void TestSbcp2Reader::oddInputs_data()
{
    QTest::addColumn<QByteArray>("document");
    QTest::addColumn<QString>("expected");

    // Roots
    QTest::newRow("empty") << QByteArray() << "ptNone/pcdNone/pmdNone: null";
    // Text that is not XML gives neither a packet nor any class.
    QTest::newRow("not xml") << QByteArray("hello \x01\xff") << "ptNone/pcdNone/pmdNone: null";
    QTest::newRow("no id anywhere")
        << QByteArray("<CMD name=\"ka\"><TIMEOUT>5</TIMEOUT></CMD>") << "ptNone/pcdNone/pmdNone: null";
    QTest::newRow("non-numeric root id")
        << QByteArray("<CMD name=\"ka\" id=\"x1\"><TIMEOUT>5</TIMEOUT></CMD>") << "ptNone/pcdNone/pmdNone: null";
    // An id that fails to parse on the root fails the whole document; a numeric id on a later
    // element does not take its place.
    QTest::newRow("non-numeric root id, later numeric id")
        << QByteArray("<CMD name=\"cs\" id=\"1x\"><STREAM id=\"3\"/></CMD>") << "ptNone/pcdNone/pmdNone: null";
    // A negative root id is accepted; with no TIMEOUT element the keep-alive reports 10000.
    QTest::newRow("negative root id")
        << QByteArray("<CMD name=\"ka\" id=\"-5\"/>") << "ptCmd/pcdKA/pmdNone: ka id=-5 timeout=10000";
    // 2147483648 is one more than the largest signed 32-bit value, so the root id is refused.
    QTest::newRow("root id too large")
        << QByteArray("<CMD name=\"ka\" id=\"2147483648\"/>") << "ptNone/pcdNone/pmdNone: null";
    QTest::newRow("unknown root")
        << QByteArray("<FOO name=\"ka\" id=\"1\"/>") << "ptNone/pcdNone/pmdNone: null";
    // Root names match case-sensitively, so a lower-case cmd is unknown.
    QTest::newRow("root CMD in lower case")
        << QByteArray("<cmd name=\"ka\" id=\"1\"/>") << "ptNone/pcdNone/pmdNone: null";
    // A known root with no usable name still reports its packet type but builds no packet.
    QTest::newRow("CMD without name")
        << QByteArray("<CMD id=\"1\"><TIMEOUT>5</TIMEOUT></CMD>") << "ptCmd/pcdNone/pmdNone: null";
    QTest::newRow("CMD with unknown name")
        << QByteArray("<CMD name=\"ss\" id=\"1\"/>") << "ptCmd/pcdNone/pmdNone: null";
    QTest::newRow("MSG with unknown name")
        << QByteArray("<MSG name=\"cs\" id=\"1\"/>") << "ptMsg/pcdNone/pmdNone: null";
    QTest::newRow("MSG without name")
        << QByteArray("<MSG id=\"1\"><STREAM id=\"1\"/></MSG>") << "ptMsg/pcdNone/pmdNone: null";
    QTest::newRow("unknown elements are skipped")
        << QByteArray("<?xml version=\"1.0\"?><!-- c --><CMD name=\"ka\" id=\"2\"><X><Y a=\"1\"/></X>"
                      "<TIMEOUT>7</TIMEOUT></CMD>")
        << "ptCmd/pcdKA/pmdNone: ka id=2 timeout=7";

    {
        // Nested entities that would expand to 10^10 bytes: the reader gives
        // up on the text instead of expanding it.
        QByteArray doc = "<?xml version=\"1.0\"?><!DOCTYPE CMD [<!ENTITY e0 \"1234567890\">";
        // Entity e0 is 10 bytes and each e_i holds ten references to e_{i-1}, so e9 would expand
        // to 10 × 10^9 = 10^10 bytes; the expected timeout of 0 is what a TIMEOUT that is not a
        // number gives.
        for (int i = 1; i <= 9; ++i) {
            QByteArray value;
            for (int k = 0; k < 10; ++k)
                value += "&e" + QByteArray::number(i - 1) + ";";
            doc += "<!ENTITY e" + QByteArray::number(i) + " \"" + value + "\">";
        }
        doc += "]><CMD name=\"ka\" id=\"1\"><TIMEOUT>&e9;</TIMEOUT></CMD>";
        QTest::newRow("entity expansion bomb") << doc << "ptCmd/pcdKA/pmdNone: ka id=1 timeout=0";
    }

    // "ka"
    QTest::newRow("ka without TIMEOUT")
        << QByteArray("<CMD name=\"ka\" id=\"3\"><X>5</X></CMD>") << "ptCmd/pcdKA/pmdNone: ka id=3 timeout=10000";
    // Text that is not a number reads as 0, while a missing TIMEOUT keeps the default 10000.
    QTest::newRow("ka TIMEOUT not a number")
        << QByteArray("<CMD name=\"ka\" id=\"3\"><TIMEOUT>ten</TIMEOUT></CMD>") << "ptCmd/pcdKA/pmdNone: ka id=3 timeout=0";
    QTest::newRow("ka first TIMEOUT counts")
        << QByteArray("<CMD name=\"ka\" id=\"3\"><TIMEOUT>1</TIMEOUT><TIMEOUT>2</TIMEOUT></CMD>")
        << "ptCmd/pcdKA/pmdNone: ka id=3 timeout=1";
    // When a child element comes before the text, the text is not read and the timeout is 0.
    QTest::newRow("ka TIMEOUT starting with a child")
        << QByteArray("<CMD name=\"ka\" id=\"3\"><TIMEOUT><B/>4</TIMEOUT></CMD>") << "ptCmd/pcdKA/pmdNone: ka id=3 timeout=0";

    // "cs"
    QTest::newRow("STREAM without dir is a destroy")
        << QByteArray("<CMD name=\"cs\" id=\"1\"><STREAM id=\"5\" type=\"rtp\">"
                      "<MEDIA id=\"8\" rate=\"8000\">PCMA</MEDIA></STREAM>"
                      "<STREAM id=\"6\" type=\"rtp\" dir=\"in\"/></CMD>")
        << "ptCmd/pcdCS/pmdNone: cs id=1 stream=5 destroy";
    QTest::newRow("STREAM without type is a destroy")
        << QByteArray("<CMD name=\"cs\" id=\"1\"><STREAM id=\"-5\" dir=\"in\"/></CMD>")
        << "ptCmd/pcdCS/pmdNone: cs id=1 stream=-5 destroy";
    // Without an id attribute the STREAM makes no packet, yet an id that is not a number, in the
    // next row, reads as stream 0 and still builds one.
    QTest::newRow("STREAM without id is ignored")
        << QByteArray("<CMD name=\"cs\" id=\"1\"><STREAM type=\"sbc\" dir=\"in\"><MEDIA id=\"8\" rate=\"8000\"/></STREAM></CMD>")
        << "ptCmd/pcdCS/pmdNone: null";
    QTest::newRow("STREAM id not a number")
        << QByteArray("<CMD name=\"cs\" id=\"1\"><STREAM id=\"abc\" type=\"sbc\" dir=\"in\"/></CMD>")
        << "ptCmd/pcdCS/pmdNone: cs id=1 stream=0 stSBC sdIn media=[]";
    // Type matching is case-sensitive; "RTP" reports stSBC and its RTP block is not read.
    QTest::newRow("type RTP in capitals")
        << QByteArray("<CMD name=\"cs\" id=\"1\"><STREAM id=\"5\" type=\"RTP\" dir=\"in\"><RTP rtcp=\"no\">"
                      "<IP type=\"udp\" srv=\"no\"><ADDR dir=\"local\" port=\"8000\">10.0.0.1</ADDR></IP></RTP>"
                      "</STREAM></CMD>")
        << "ptCmd/pcdCS/pmdNone: cs id=1 stream=5 stSBC sdIn media=[]";
    QTest::newRow("unknown dir")
        << QByteArray("<CMD name=\"cs\" id=\"1\"><STREAM id=\"5\" type=\"file\" dir=\"IN\"><FILE>/a</FILE></STREAM></CMD>")
        << "ptCmd/pcdCS/pmdNone: cs id=1 stream=5 stFile sdNone file=/a media=[]";
    // Media ids keep 8 bits: 300 - 256 = 44.
    QTest::newRow("MEDIA id 300 is 44")
        << create("<MEDIA id=\"300\" rate=\"8000\">x</MEDIA>")
        << "ptCmd/pcdCS/pmdNone: cs id=1 stream=5 stRTP sdIn media=[44/8000//x]";
    // A MEDIA without a rate is dropped entirely, not read with a zero rate.
    QTest::newRow("MEDIA without rate is dropped")
        << create("<MEDIA id=\"8\">PCMA</MEDIA><MEDIA id=\"0\" rate=\"8000\">PCMU</MEDIA>")
        << "ptCmd/pcdCS/pmdNone: cs id=1 stream=5 stRTP sdIn media=[0/8000//PCMU]";
    QTest::newRow("MEDIA with non-numeric or negative numbers is dropped")
        << create("<MEDIA id=\"x\" rate=\"8000\"/><MEDIA id=\"8\" rate=\"-1\"/><MEDIA id=\"-1\" rate=\"1\"/>")
        << "ptCmd/pcdCS/pmdNone: cs id=1 stream=5 stRTP sdIn media=[]";
    // Only the lower-case "yes" marks a media entry as default.
    QTest::newRow("MEDIA def YES")
        << create("<MEDIA id=\"8\" rate=\"8000\" def=\"YES\">A</MEDIA><MEDIA id=\"9\" rate=\"8000\" def=\"yes\">B</MEDIA>")
        << "ptCmd/pcdCS/pmdNone: cs id=1 stream=5 stRTP sdIn media=[8/8000//A,9/8000//B/def]";
    // An empty MEDIA gives an empty name; a child before the text leaves the name empty too.
    QTest::newRow("MEDIA empty or starting with a child")
        << create("<MEDIA id=\"8\" rate=\"8000\"/><MEDIA id=\"9\" rate=\"1\" fmtp=\"\"><X/>t</MEDIA>")
        << "ptCmd/pcdCS/pmdNone: cs id=1 stream=5 stRTP sdIn media=[8/8000//,9/1//]";
    // Only the exact value "local" selects the local end; any other dir, or none, sets the remote
    // end.
    QTest::newRow("ADDR dir LOCAL sets the remote end")
        << create("<RTP><IP type=\"udp\"><ADDR dir=\"LOCAL\" port=\"8000\">10.0.0.1</ADDR></IP></RTP>")
        << "ptCmd/pcdCS/pmdNone: cs id=1 stream=5 stRTP sdIn rtp=[ttUDP local=null:0 remote=10.0.0.1:8000] media=[]";
    QTest::newRow("ADDR without dir sets the remote end")
        << create("<RTP><IP type=\"tcp\" srv=\"yes\"><ADDR port=\"9\">::1</ADDR>"
                  "<ADDR dir=\"local\" port=\"10\">127.0.0.1</ADDR></IP></RTP>")
        << "ptCmd/pcdCS/pmdNone: cs id=1 stream=5 stRTP sdIn rtp=[ttTCP local=127.0.0.1:10 remote=::1:9] media=[]";
    QTest::newRow("ADDR port 70000, bad address")
        << create("<RTP><IP type=\"udp\"><ADDR dir=\"local\" port=\"70000\">10.0.0.300</ADDR>"
                  "<ADDR dir=\"remote\" port=\"x\">10.0.0.2</ADDR></IP></RTP>")
        << "ptCmd/pcdCS/pmdNone: cs id=1 stream=5 stRTP sdIn rtp=[ttUDP local=null:0 remote=10.0.0.2:0] media=[]";
    // The transport type is case-sensitive, so "UDP" gives ttNone; the rtcp="no" on this RTP still
    // reads as nortcp.
    QTest::newRow("IP type UDP in capitals")
        << create("<RTP rtcp=\"no\"><IP type=\"UDP\" srv=\"no\"><ADDR dir=\"local\" port=\"1\">10.0.0.1</ADDR></IP></RTP>")
        << "ptCmd/pcdCS/pmdNone: cs id=1 stream=5 stRTP sdIn rtp=[ttNone local=10.0.0.1:1 remote=null:0 nortcp] media=[]";
    // The second IP, which has no type, leaves the transport at ttNone, and its srv="yes" makes
    // the stream active.
    QTest::newRow("IP without type keeps the role of an earlier IP")
        << create("<RTP><IP type=\"sctp\" srv=\"no\"/><IP srv=\"yes\"/></RTP>")
        << "ptCmd/pcdCS/pmdNone: cs id=1 stream=5 stRTP sdIn rtp=[ttNone local=null:0 remote=null:0 active] media=[]";
    // "NO" is not "no", so RTCP stays on; srv="No" likewise does not match.
    QTest::newRow("rtcp NO in capitals keeps RTCP")
        << create("<RTP rtcp=\"NO\"><IP type=\"udp\" srv=\"No\"/></RTP>")
        << "ptCmd/pcdCS/pmdNone: cs id=1 stream=5 stRTP sdIn rtp=[ttUDP local=null:0 remote=null:0] media=[]";
    // IP and ADDR count only inside an RTP element of the stream.
    QTest::newRow("IP and ADDR outside RTP are ignored")
        << create("<IP type=\"udp\" srv=\"no\"><ADDR dir=\"local\" port=\"1\">10.0.0.1</ADDR></IP>"
                  "<RTP></RTP><ADDR dir=\"local\" port=\"2\">10.0.0.2</ADDR>")
        << "ptCmd/pcdCS/pmdNone: cs id=1 stream=5 stRTP sdIn media=[]";
    // An RTP block is ignored for a file stream; the &amp; in the path comes back as a plain
    // ampersand.
    QTest::newRow("RTP of a file stream is ignored, FILE of an RTP stream is kept")
        << QByteArray("<CMD name=\"cs\" id=\"1\"><STREAM id=\"5\" type=\"file\" dir=\"out\">"
                      "<RTP><IP type=\"udp\" srv=\"no\"/></RTP><FILE type=\"local\">/x&amp;y</FILE></STREAM></CMD>")
        << "ptCmd/pcdCS/pmdNone: cs id=1 stream=5 stFile sdOut file=/x&y media=[]";
    QTest::newRow("elements before STREAM are ignored")
        << QByteArray("<CMD name=\"cs\" id=\"1\"><MEDIA id=\"1\" rate=\"1\"/><FILE>/early</FILE>"
                      "<STREAM id=\"5\" type=\"sbc\" dir=\"out\"/></CMD>")
        << "ptCmd/pcdCS/pmdNone: cs id=1 stream=5 stSBC sdOut media=[]";
    // The later STREAM supplies the id, type, direction and file, while the media read under the
    // first STREAM are kept and the new ones are appended.
    QTest::newRow("second STREAM replaces the first, keeps earlier media")
        << QByteArray("<CMD name=\"cs\" id=\"1\"><STREAM id=\"5\" type=\"sbc\" dir=\"out\">"
                      "<MEDIA id=\"8\" rate=\"8000\">A</MEDIA></STREAM>"
                      "<STREAM id=\"6\" type=\"file\" dir=\"in\"><FILE>/f</FILE><MEDIA id=\"0\" rate=\"8000\">B</MEDIA>"
                      "</STREAM></CMD>")
        << "ptCmd/pcdCS/pmdNone: cs id=1 stream=6 stFile sdIn file=/f media=[8/8000//A,0/8000//B]";
    QTest::newRow("destroy STREAM after a create STREAM")
        << QByteArray("<CMD name=\"cs\" id=\"1\"><STREAM id=\"5\" type=\"sbc\" dir=\"out\"/><STREAM id=\"7\"/></CMD>")
        << "ptCmd/pcdCS/pmdNone: cs id=1 stream=7 destroy";
    // The input stops inside the second MEDIA start tag; everything finished before that point is
    // kept and the partial entry is dropped.
    QTest::newRow("cs cut off inside MEDIA")
        << QByteArray("<CMD name=\"cs\" id=\"1\"><STREAM id=\"5\" type=\"rtp\" dir=\"in\"><RTP rtcp=\"no\">"
                      "<IP type=\"udp\" srv=\"yes\"><ADDR dir=\"local\" port=\"4\">1.2.3.4</ADDR></IP></RTP>"
                      "<MEDIA id=\"8\" rate=\"8000\">PCMA</MEDIA><MEDIA id=\"0\" ra")
        << "ptCmd/pcdCS/pmdNone: cs id=1 stream=5 stRTP sdIn rtp=[ttUDP local=1.2.3.4:4 remote=null:0 nortcp] media=[8/8000//PCMA]";
    // A mismatched end tag stops reading, so the MEDIA after it is never seen.
    QTest::newRow("cs broken after STREAM")
        << QByteArray("<CMD name=\"cs\" id=\"1\"><STREAM id=\"5\" type=\"sbc\" dir=\"out\"><MEDIA id=\"8\" rate=\"8000\">A</WRONG>"
                      "<MEDIA id=\"9\" rate=\"8000\">B</MEDIA>")
        << "ptCmd/pcdCS/pmdNone: cs id=1 stream=5 stSBC sdOut media=[8/8000//A]";
    // A create command that stops before any STREAM gives no packet.
    QTest::newRow("cs cut off before STREAM")
        << QByteArray("<CMD name=\"cs\" id=\"1\"><STRE") << "ptCmd/pcdCS/pmdNone: null";

    // "cm"
    QTest::newRow("MUX without IN and OUT is off")
        << QByteArray("<CMD name=\"cm\" id=\"2\"><MUX id=\"4\"/><MUX/></CMD>")
        << "ptCmd/pcdCM/pmdNone: cm id=2 mux=[4:0/0>0/0/off,0:0/0>0/0/off]";
    // The second MUX has only IN, so its OUT repeats 0/20 from the first MUX; media 300 becomes 44
    // and stream "x" becomes 0.
    QTest::newRow("MUX with only IN keeps the previous OUT")
        << QByteArray("<CMD name=\"cm\" id=\"2\"><MUX id=\"1\"><IN media=\"8\">10</IN><OUT media=\"0\">20</OUT></MUX>"
                      "<MUX id=\"2\"><IN media=\"300\">x</IN></MUX></CMD>")
        << "ptCmd/pcdCM/pmdNone: cm id=2 mux=[1:8/10>0/20,2:44/0>0/20]";
    // IN counts only inside a MUX, so it does not reach MUX 3.
    QTest::newRow("IN before any MUX is ignored")
        << QByteArray("<CMD name=\"cm\" id=\"2\"><IN media=\"8\">10</IN><MUX id=\"3\"/></CMD>")
        << "ptCmd/pcdCM/pmdNone: cm id=2 mux=[3:0/0>0/0/off]";
    QTest::newRow("cm without MUX")
        << QByteArray("<CMD name=\"cm\" id=\"2\"/>") << "ptCmd/pcdCM/pmdNone: cm id=2 mux=[]";
    // A MUX whose end tag never arrives is not added to the list.
    QTest::newRow("cm cut off inside a MUX")
        << QByteArray("<CMD name=\"cm\" id=\"2\"><MUX id=\"1\"/><MUX id=\"2\"><IN media=\"1\">2</IN>")
        << "ptCmd/pcdCM/pmdNone: cm id=2 mux=[1:0/0>0/0/off]";

    // "ss"
    QTest::newRow("ss without STREAM")
        << QByteArray("<MSG name=\"ss\" id=\"3\"><STATUS>on</STATUS></MSG>") << "ptMsg/pcdNone/pmdSS: null";
    // Status values are case-sensitive, so "ON" gives ssNone; missing STREAM attributes give 0 and
    // the None values.
    QTest::newRow("ss STREAM without attributes")
        << QByteArray("<MSG name=\"ss\" id=\"3\"><STREAM><STATUS>ON</STATUS></STREAM></MSG>")
        << "ptMsg/pcdNone/pmdSS: ss id=3 stream=0 stNone sdNone ssNone media=[] mux=[]";
    // The second MUX has no id and no ends, so it reads as id 0, is off, and copies the ends of
    // MUX 9.
    QTest::newRow("ss MUX with id, IN outside MUX ignored")
        << QByteArray("<MSG name=\"ss\" id=\"3\"><STREAM id=\"1\" type=\"rtp\" dir=\"out\"><STATUS>off</STATUS>"
                      "<IN media=\"5\">5</IN><MUX id=\"9\"><OUT media=\"1\">2</OUT></MUX><MUX/></STREAM></MSG>")
        << "ptMsg/pcdNone/pmdSS: ss id=3 stream=1 stRTP sdOut ssOff media=[] mux=[9:0/0>1/2,0:0/0>1/2/off]";
    // A second STREAM resets the status to ssNone but keeps the media read before it.
    QTest::newRow("ss second STREAM replaces the first")
        << QByteArray("<MSG name=\"ss\" id=\"3\"><STREAM id=\"1\" type=\"rtp\" dir=\"out\"><STATUS>on</STATUS>"
                      "<MEDIA id=\"8\" rate=\"8000\"/></STREAM><STREAM id=\"2\" type=\"sbc\" dir=\"in\"/></MSG>")
        << "ptMsg/pcdNone/pmdSS: ss id=3 stream=2 stSBC sdIn ssNone media=[8/8000//] mux=[]";
    // A message cut off inside a child element keeps the status already read.
    QTest::newRow("ss cut off")
        << QByteArray("<MSG name=\"ss\" id=\"3\"><STREAM id=\"1\" type=\"file\" dir=\"in\"><STATUS>on</STATUS><MED")
        << "ptMsg/pcdNone/pmdSS: ss id=3 stream=1 stFile sdIn ssOn media=[] mux=[]";

    // "RESP"
    QTest::newRow("RESP without result")
        << QByteArray("<RESP name=\"cs\" id=\"4\"><ERROR>e</ERROR></RESP>")
        << "ptResp/pcdCS/pmdNone: resp id=4 name='cs' result=0 desc=''";
    QTest::newRow("RESP result 0 with ERROR")
        << QByteArray("<RESP name=\"ka\" id=\"4\" result=\"0\"><ERROR>e</ERROR></RESP>")
        << "ptResp/pcdKA/pmdNone: resp id=4 name='ka' result=0 desc=''";
    // A negative result is not accepted as a number and reads as 0, so the ERROR is dropped as
    // well.
    QTest::newRow("RESP result not a number")
        << QByteArray("<RESP name=\"cm\" id=\"4\" result=\"-3\"><ERROR>e</ERROR></RESP>")
        << "ptResp/pcdCM/pmdNone: resp id=4 name='cm' result=0 desc=''";
    QTest::newRow("RESP error without ERROR")
        << QByteArray("<RESP name=\"cs\" id=\"4\" result=\"3\"><X>e</X></RESP>")
        << "ptResp/pcdCS/pmdNone: resp id=4 name='cs' result=3 desc=''";
    QTest::newRow("RESP first ERROR counts")
        << QByteArray("<RESP name=\"cs\" id=\"4\" result=\"2\"><ERROR>a</ERROR><ERROR>b</ERROR></RESP>")
        << "ptResp/pcdCS/pmdNone: resp id=4 name='cs' result=2 desc='a'";
    // The command class falls to pcdNone, but the name, result and error are still kept.
    QTest::newRow("RESP with an unknown name")
        << QByteArray("<RESP name=\"xyz\" id=\"4\" result=\"1\"><ERROR>e</ERROR></RESP>")
        << "ptResp/pcdNone/pmdNone: resp id=4 name='xyz' result=1 desc='e'";
    QTest::newRow("RESP without name")
        << QByteArray("<RESP id=\"4\" result=\"1\"/>")
        << "ptResp/pcdNone/pmdNone: resp id=4 name='' result=1 desc=''";
    // Cutting the input off inside the ERROR tag keeps the result but leaves the description
    // empty.
    QTest::newRow("RESP cut off before ERROR")
        << QByteArray("<RESP name=\"cs\" id=\"4\" result=\"3\"><ERR")
        << "ptResp/pcdCS/pmdNone: resp id=4 name='cs' result=3 desc=''";
}

// Reads one raw document and compares the full description, so every class and field is checked in
// one step.
void TestSbcp2Reader::oddInputs()
{
    QFETCH(QByteArray, document);
    QFETCH(QString, expected);
    QCOMPARE(unpack(document).describe(), expected);
}

// Every prefix of every kind of document is read without a fault; a prefix
// that holds the root gives that root's classes, and a packet of the class
// they name or null.
void TestSbcp2Reader::everyCutOffDocument()
{
    // Packets of each of the five kinds are filled with fields, so their documents have nested
    // elements at which to cut.
    QCS_SBCP2CMDPacket cs(1, 5, sdIn, nullptr);
    CRTPParams rtp;
    rtp.trType = ttUDP;
    rtp.localAddr = QHostAddress(QStringLiteral("10.0.0.1"));
    rtp.localPort = 8000;
    cs.setRTPStream(rtp);
    cs.setMediaList(sampleMedia());
    QCM_SBCP2CMDPacket cm(2, nullptr);
    cm.setMuxList({mux(1, 8, 1, 0, 2, false), mux(2, 0, 0, 0, 0, true)});
    QKA_SBCP2CMDPacket ka(3, nullptr);
    QSS_SBCP2MSGPacket ss(4, 5, stRTP, sdOut, nullptr);
    ss.setMediaList(sampleMedia());
    ss.setMUXList(cm.getMuxList());
    QSBCP2RESPPacket resp(5, QStringLiteral("cm"), nullptr);
    resp.setResult(4, QStringLiteral("1{not found}"));

    const QList<const QCustomSBCP2Packet*> packets{&cs, &cm, &ka, &ss, &resp};
    for (const QCustomSBCP2Packet* p : packets) {
        const QByteArray full = written(*p);
        // The search for '<' starts at offset 1, so a '<' at offset 0 is passed over; the first
        // '>' after the '<' it finds, plus one, marks where the checked prefixes begin.
        const int rootEnd = full.indexOf('>', full.indexOf('<', 1)) + 1;   // after the root's start tag
        for (int len = 0; len <= full.size(); ++len) {
            const Unpacked u = unpack(full.left(len));
            // Shorter prefixes have not finished the tag that names the root, so no packet may
            // come back.
            if (len < rootEnd) {
                QVERIFY2(!u.packet, qPrintable(u.describe()));
                continue;
            }
            QCOMPARE(u.res, p->type());
            if (u.packet) {
                QCOMPARE(u.packet->metaObject(), p->metaObject());
                // The reader may stop early, but any packet it does return must have the right
                // class and root id.
                QCOMPARE(qobject_cast<QCustomSBCP2Packet*>(u.packet.get())->id(), p->id());
            } else {
                // Only a create command or a message whose STREAM was not read yet.
                QVERIFY2(p == &cs || p == &ss, qPrintable(u.describe()));
            }
        }
    }
}

// Each row is an id written in decimal, the 32 bits expected from it and the text expected to be
// reported as out of range.
void TestSbcp2Reader::idsOf32Bits_data()
{
    // An id as written; the 32 bits it names; the text reported as out of
    // range (empty: it fits).
    QTest::addColumn<QByteArray>("id");
    QTest::addColumn<quint32>("bits");
    QTest::addColumn<QString>("bad");
    QTest::newRow("0") << QByteArray("0") << 0u << QString();
    QTest::newRow("2^31-1") << QByteArray("2147483647") << 2147483647u << QString();
    QTest::newRow("2^31") << QByteArray("2147483648") << 2147483648u << QString();
    QTest::newRow("2^32-1") << QByteArray("4294967295") << 4294967295u << QString();
    // 4294967296 is 2^32, one past the largest unsigned 32-bit value, so the bits are 0 and the
    // text is reported.
    QTest::newRow("2^32") << QByteArray("4294967296") << 0u << QString("4294967296");
    QTest::newRow("2^32+7") << QByteArray("4294967303") << 0u << QString("4294967303");
    QTest::newRow("beyond 64 bits") << QByteArray("36893488147419103232") << 0u
                                    << QString("36893488147419103232");
    // Negative ids in signed range are kept as two's-complement bits: -1 gives 4294967295 and
    // -2147483648 gives 2147483648.
    QTest::newRow("-1") << QByteArray("-1") << 4294967295u << QString();
    QTest::newRow("-2^31") << QByteArray("-2147483648") << 2147483648u << QString();
    QTest::newRow("-2^31-1") << QByteArray("-2147483649") << 0u << QString("-2147483649");
    // A value that is not a number gives 0 but is not reported as out of range.
    QTest::newRow("not a number") << QByteArray("7x") << 0u << QString();
}

// Checks the stream id of both a create and a destroy STREAM, then the same text as a mux id and
// as both mux stream ids.
void TestSbcp2Reader::idsOf32Bits()
{
    QFETCH(QByteArray, id);
    QFETCH(quint32, bits);
    QFETCH(QString, bad);

    // "cs" create and destroy take the signed form too.
    for (const QByteArray& doc :
         {QByteArray("<CMD name=\"cs\" id=\"1\"><STREAM id=\"" + id + "\" type=\"sbc\" dir=\"in\"/></CMD>"),
          QByteArray("<CMD name=\"cs\" id=\"1\"><STREAM id=\"" + id + "\"/></CMD>")}) {
        const Unpacked u = unpack(doc);
        auto* cs = qobject_cast<QCS_SBCP2CMDPacket*>(u.packet.get());
        QVERIFY(cs);
        // getStreamID is cast to quint32 so that the signed and unsigned cases share one bits
        // column.
        QCOMPARE(quint32(cs->getStreamID()), bits);
        QCOMPARE(cs->badStreamID(), bad);
    }

    // "cm" ids are unsigned: a negative one does not fit.
    const bool negative = id.startsWith('-');
    const quint32 unsignedBits = negative ? 0u : bits;
    const QString unsignedBad = negative ? QString::fromLatin1(id) : bad;
    // The first MUX carries the id under test and the second carries it as both stream ids, so all
    // three fields share one expected value and one report.
    const QByteArray doc = "<CMD name=\"cm\" id=\"2\"><MUX id=\"" + id + "\"><IN media=\"0\">1</IN>"
                           "<OUT media=\"0\">2</OUT></MUX><MUX id=\"3\"><IN media=\"0\">" + id
                           + "</IN><OUT media=\"0\">" + id + "</OUT></MUX></CMD>";
    const Unpacked u = unpack(doc);
    auto* cm = qobject_cast<QCM_SBCP2CMDPacket*>(u.packet.get());
    QVERIFY(cm);
    QCOMPARE(cm->getMuxList().size(), 2);
    QCOMPARE(cm->getMuxList().at(0).id, unsignedBits);
    QCOMPARE(cm->getMuxList().at(1).in.stream_id, unsignedBits);
    QCOMPARE(cm->getMuxList().at(1).out.stream_id, unsignedBits);
    QCOMPARE(cm->badID(), unsignedBad);
}

// Runs the tests without creating a GUI application.
QTEST_GUILESS_MAIN(TestSbcp2Reader)
#include "tst_sbcp2reader.moc"
