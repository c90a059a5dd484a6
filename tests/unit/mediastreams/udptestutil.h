#ifndef MEDIASTREAMS_UDPTESTUTIL_H
#define MEDIASTREAMS_UDPTESTUTIL_H

#include <QHostAddress>
#include <QNetworkDatagram>
#include <QUdpSocket>
#include <QtTest>

#include "tests/fixtures/freeport.h"

// Loopback helpers for the media tests: free-picked ports and peer sockets.
namespace udptest {

inline QHostAddress lo()
{
    return QHostAddress(QHostAddress::LocalHost);
}

// A port that was free on 127.0.0.1 a moment ago (and, with `pair`, the next
// port as well), picked by the system: parallel tests do not collide.
inline quint16 freePort(bool pair = false)
{
    return pair ? SbcTest::freeUdpPortAndNext() : SbcTest::freeUdpPort();
}

// A peer socket bound on 127.0.0.1 at a system-chosen port.
struct Peer
{
    QUdpSocket sock;
    explicit Peer(quint16 at = 0) { sock.bind(udptest::lo(), at, QUdpSocket::DontShareAddress); }
    quint16 port() const { return sock.localPort(); }
    void send(const QByteArray& data, quint16 to) { sock.writeDatagram(data, udptest::lo(), to); }
    // Waits (event loop) for the next datagram; an invalid one after 5 s.
    QNetworkDatagram receive()
    {
        if (!sock.hasPendingDatagrams())
            sock.waitForReadyRead(5000);
        return sock.receiveDatagram();
    }
};

// True when the port can be bound exclusively on 127.0.0.1 again.
inline bool portIsFree(quint16 port)
{
    QUdpSocket s;
    return s.bind(lo(), port, QUdpSocket::DontShareAddress);
}

} // namespace udptest

#endif
