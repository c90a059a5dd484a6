// The endpoint on a socket bound to every address, and a phone whose socket
// is bound to one address and connected to the address of the server it
// talks to, as many phones and firewalls' connection tracking have it: the
// kernel hands that socket only datagrams from the very address it is
// connected to. Every answer, and every request of a dialog the phone
// started (the NOTIFYs of its subscription), must leave from the address
// the phone sent to, not from the one the route back to the phone picks.
#include "Sbc/zln-sbc-server/sip/cpjsipioqueue-sbc/cpjsiptransportmanager.h"
#include "Sbc/zln-sbc-server/sip/cpjsipwrapper-sbc/cpjsipepwrapper.h"
#include "Sbc/sipstack/sipmessage.h"
#include "Sbc/sipstack/sipresponse.h"

#include "tests/fixtures/freeport.h"
#include "tests/fixtures/hostaddresses.h"
#include "tests/unit/endpoint/fakeengine.h"

#include <QElapsedTimer>
#include <QtTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>

namespace {

using SbcTest::secondIPv6Address;

QByteArray hostText(const QHostAddress& a)
{
    return a.protocol() == QAbstractSocket::IPv6Protocol ? '[' + a.toString().toLatin1() + ']'
                                                         : a.toString().toLatin1();
}

bool toSockaddr(const QHostAddress& a, quint16 port, sockaddr_storage* out, socklen_t* len)
{
    std::memset(out, 0, sizeof(*out));
    if (a.protocol() == QAbstractSocket::IPv4Protocol) {
        auto* in = reinterpret_cast<sockaddr_in*>(out);
        in->sin_family = AF_INET;
        in->sin_port = htons(port);
        in->sin_addr.s_addr = htonl(a.toIPv4Address());
        *len = sizeof(*in);
        return true;
    }
    if (a.protocol() != QAbstractSocket::IPv6Protocol)
        return false;
    auto* in6 = reinterpret_cast<sockaddr_in6*>(out);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    const Q_IPV6ADDR bytes = a.toIPv6Address();
    std::memcpy(&in6->sin6_addr, &bytes, sizeof(bytes));
    *len = sizeof(*in6);
    return true;
}

// A phone on a connected datagram socket.
class ConnectedPhone
{
public:
    ~ConnectedPhone()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    bool open(const QHostAddress& local, const QHostAddress& server, quint16 serverPort)
    {
        sockaddr_storage a{};
        socklen_t len = 0;
        if (!toSockaddr(local, 0, &a, &len))
            return false;
        m_fd = ::socket(a.ss_family, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), len) != 0)
            return false;
        socklen_t got = sizeof(a);
        if (::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &got) != 0)
            return false;
        m_port = ntohs(a.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&a)->sin_port
                                              : reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
        if (!toSockaddr(server, serverPort, &a, &len))
            return false;
        return ::connect(m_fd, reinterpret_cast<sockaddr*>(&a), len) == 0;
    }
    quint16 port() const { return m_port; }
    bool send(const QByteArray& d) { return ::send(m_fd, d.constData(), size_t(d.size()), 0) == d.size(); }
    // Waits (event loop running) until n datagrams have come.
    bool waitFor(int n, int timeoutMs = 5000)
    {
        QElapsedTimer clock;
        clock.start();
        for (;;) {
            char buf[65536];
            ssize_t got;
            while ((got = ::recv(m_fd, buf, sizeof(buf), 0)) >= 0)
                m_in.append(QByteArray(buf, int(got)));
            if (m_in.size() >= n)
                return true;
            if (clock.elapsed() > timeoutMs)
                return false;
            QTest::qWait(10);
        }
    }
    QList<QByteArray> in() const { return m_in; }
    // The first message received that is a request of `method`, or a
    // response when method is empty, skipping 100.
    SipMessagePtr first(const QByteArray& method) const
    {
        for (const QByteArray& d : m_in) {
            SipMessagePtr m = SipMessage::parse(d);
            if (!m)
                continue;
            if (method.isEmpty() ? (!SipMessage::isRequest(m.get()) && m->status_code > 100)
                                 : SipMessage::method(m.get()) == method)
                return m;
        }
        return SipMessagePtr();
    }

private:
    int m_fd = -1;
    quint16 m_port = 0;
    QList<QByteArray> m_in;
};

QByteArray contactOf(const osip_message_t* m)
{
    osip_contact_t* c = nullptr;
    if (!m || osip_message_get_contact(m, 0, &c) < 0 || !c || !c->url)
        return QByteArray();
    char* text = nullptr;
    osip_uri_to_str(c->url, &text);
    const QByteArray out(text ? text : "");
    osip_free(text);
    return out;
}

QByteArray topViaHostPort(const osip_message_t* m)
{
    auto* via = m ? static_cast<osip_via_t*>(osip_list_get(&m->vias, 0)) : nullptr;
    if (!via || !via->host)
        return QByteArray();
    const QByteArray host(via->host);
    return (host.contains(':') && !host.startsWith('[') ? '[' + host + ']' : host) + ':' + QByteArray(via->port);
}

} // namespace

class TstEndpointSource : public QObject
{
    Q_OBJECT
private slots:
    void answersLeaveFromTheAddressAsked_data();
    void answersLeaveFromTheAddressAsked();
};

void TstEndpointSource::answersLeaveFromTheAddressAsked_data()
{
    QTest::addColumn<bool>("ipv6");
    QTest::addColumn<QString>("client");
    QTest::addColumn<QString>("server");
    QTest::addColumn<QByteArray>("method");
    const QHostAddress second6 = secondIPv6Address();
    // Without a second IPv6 address only ::1 can be asked: the IPv6 path
    // still answers from the datagram's destination, which is then also the
    // route's choice.
    const QString server6 = second6.isNull() ? QStringLiteral("::1") : second6.toString();
    for (const char* method : {"OPTIONS", "REGISTER", "SUBSCRIBE"}) {
        QTest::newRow(QByteArray("IPv4 ") + method) << false << "127.0.0.1" << "127.0.0.2" << QByteArray(method);
        QTest::newRow(QByteArray("IPv6 ") + method) << true << "::1" << server6 << QByteArray(method);
    }
}

void TstEndpointSource::answersLeaveFromTheAddressAsked()
{
    QFETCH(bool, ipv6);
    QFETCH(QString, client);
    QFETCH(QString, server);
    QFETCH(QByteArray, method);
    const QHostAddress clientAddress(client);
    const QHostAddress serverAddress(server);

    PJIOQUEUE::cpjsiptransportmanager manager;
    FakeEngine engine;
    auto ep = std::make_unique<CPJSIP_EP_Wrapper>(&manager, 0, nullptr);
    engine.attach(ep.get());
    QVERIFY(ep->AllocateResources());
    quint16 port = 0;
    for (int attempt = 0; attempt < 5 && !port; ++attempt) {
        const quint16 candidate = SbcTest::freeUdpPort(QHostAddress(ipv6 ? QHostAddress::AnyIPv6 : QHostAddress::AnyIPv4));
        if (ep->AttachServerTransport(1, QStringLiteral("UDP"), ipv6, ipv6 ? QStringLiteral("::") : QStringLiteral("0.0.0.0"),
                                      candidate, QStringLiteral("any")))
            port = candidate;
    }
    if (!port && ipv6)
        QSKIP("no IPv6 socket can be bound here");
    QVERIFY(port);

    ConnectedPhone phone;
    const bool opened = phone.open(clientAddress, serverAddress, port);
    if (!opened && ipv6)
        QSKIP("no IPv6 loopback here");
    QVERIFY(opened);
    const QByteArray user = method == "REGISTER" ? "carol" : "alice";
    const QByteArray serverHostPort = hostText(serverAddress) + ':' + QByteArray::number(port);
    const QByteArray phoneHostPort = hostText(clientAddress) + ':' + QByteArray::number(phone.port());
    const QByteArray cid = "src-" + method.toLower();
    QByteArray request = method + " sip:" + serverHostPort + " SIP/2.0\r\n"
                         "Via: SIP/2.0/UDP " + phoneHostPort + ";branch=z9hG4bKsrc1;rport\r\n"
                         "Max-Forwards: 70\r\n"
                         "From: <sip:" + user + '@' + serverHostPort + ">;tag=ft-src\r\n"
                         "To: <sip:" + user + '@' + serverHostPort + ">\r\n"
                         "Call-ID: " + cid + "\r\n"
                         "CSeq: 1 " + method + "\r\n"
                         "Contact: <sip:" + user + '@' + phoneHostPort + ">\r\n";
    if (method == "REGISTER")
        request += "Expires: 300\r\n";
    if (method == "SUBSCRIBE")
        request += "Event: presence\r\nExpires: 300\r\n";
    request += "Content-Length: 0\r\n\r\n";
    QVERIFY(phone.send(request));

    // Before the answer left from the chosen address, the connected socket
    // never saw it.
    const int expected = method == "OPTIONS" ? 1 : 2;   // REGISTER: 100 and 200; SUBSCRIBE: 200 and NOTIFY
    QVERIFY2(phone.waitFor(expected), qPrintable(QStringLiteral("%1 datagrams came").arg(phone.in().size())));
    SipMessagePtr answer = phone.first(QByteArray());
    QVERIFY(answer);
    QCOMPARE(answer->status_code, 200);
    QCOMPARE(SipMessage::cseqMethod(answer.get()), method);
    if (method != "SUBSCRIBE")
        return;

    // The dialog of the subscription is reached at the address asked, and
    // its NOTIFY leaves from there and says so in its Via and Contact.
    const QByteArray here = "sip:" + serverHostPort;
    QCOMPARE(contactOf(answer.get()), here);
    SipMessagePtr notify = phone.first("NOTIFY");
    QVERIFY(notify);
    QCOMPARE(topViaHostPort(notify.get()), serverHostPort);
    QCOMPARE(contactOf(notify.get()), here);
    SipMessagePtr ok = SipResponse::create(notify.get(), 200);
    QVERIFY(phone.send(SipMessage::toBytes(ok.get())));

    // The subscriber leaves; the final NOTIFY comes the same way.
    const int before = phone.in().size();
    QByteArray leave = request;
    leave.replace("Expires: 300", "Expires: 0");
    leave.replace("CSeq: 1 SUBSCRIBE", "CSeq: 2 SUBSCRIBE");
    leave.replace("z9hG4bKsrc1", "z9hG4bKsrc2");
    leave.replace("To: <sip:alice@" + serverHostPort + ">", "To: <sip:alice@" + serverHostPort + ">;tag="
                  + SipMessage::toTag(answer.get()));
    QVERIFY(phone.send(leave));
    QVERIFY(phone.waitFor(before + 2));
    int terminated = 0;
    for (const QByteArray& d : phone.in().mid(before)) {
        SipMessagePtr m = SipMessage::parse(d);
        QVERIFY(m);
        if (SipMessage::isRequest(m.get()))
            terminated += SipMessage::header(m.get(), "subscription-state").startsWith("terminated") ? 1 : 0;
        else
            QCOMPARE(m->status_code, 200);
    }
    QCOMPARE(terminated, 1);
}

QTEST_MAIN(TstEndpointSource)
#include "tst_endpoint_source.moc"
