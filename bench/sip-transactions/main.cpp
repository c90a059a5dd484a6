// Per-datagram cost of the SIP stack against the number of live transactions.
//
// No sockets: datagrams go straight into SipStack::onDatagram() and what the
// stack sends is only counted. Each REGISTER gets a non-INVITE server
// transaction answered 100 then 401 (as a challenge that is never answered:
// the transaction stays in Completed for 32 s), so the live transactions pile
// up like under a flood of unanswered REGISTERs. For each level it prints:
//   - the time to bring the stack up to that many live transactions,
//   - microseconds per new REGISTER (parse, lookup, new transaction, 2 answers),
//   - microseconds per retransmission (lookup, absorbed by its transaction),
//   - milliseconds per processEvents() tick (the timers: none is due),
//   - microseconds per new REGISTER at the transaction limit (the table full
//     of challenged transactions: each new one ends the oldest, and the ended
//     ones wait for the next tick to be freed, as between two pump ticks).
// A warm-up run at the highest level comes first and is not printed.
//
//   sip-transactions-bench [--levels 0,1000,10000] [--probe 500]
// Build without sanitizers (Release) for meaningful numbers.

#include "Sbc/sipstack/sipmessage.h"
#include "Sbc/sipstack/sipstack.h"
#include "Sbc/sipstack/siptransaction.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QStringList>

#include <algorithm>
#include <cstdio>

#include <malloc.h>

namespace {

QByteArray registerText(int n)
{
    const QByteArray id = QByteArray::number(n);
    return "REGISTER sip:127.0.0.1:5060 SIP/2.0\r\n"
           "Via: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bKbench" + id + ";rport\r\n"
           "Max-Forwards: 70\r\n"
           "From: <sip:alice@127.0.0.1>;tag=ft-" + id + "\r\n"
           "To: <sip:alice@127.0.0.1>\r\n"
           "Call-ID: bench-" + id + "\r\n"
           "CSeq: 1 REGISTER\r\n"
           "Contact: <sip:alice@127.0.0.1:5070>\r\n"
           "Expires: 300\r\n"
           "Content-Length: 0\r\n\r\n";
}

// Answers every REGISTER 100 then 401 on a new server transaction.
struct Challenger : SipStackHandler {
    int requests = 0;
    bool onIncomingRequest(SipStack& stack, const SipIncomingMessage& in) override
    {
        ++requests;
        SipTransaction* t = stack.createServerTransaction(in.message, in.info);
        if (!t)
            return true;
        t->respond(100);
        t->respond(401);
        return true;
    }
};

SipPacketInfo peer()
{
    SipPacketInfo i;
    i.sock = 3;
    i.source = QHostAddress(QStringLiteral("127.0.0.1"));
    i.sourcePort = 5070;
    i.localAddress = QHostAddress(QStringLiteral("127.0.0.1"));
    i.localPort = 5060;
    return i;
}

struct Level {
    int live = 0;
    double fillS = 0;
    double newUs = 0;
    double retransUs = 0;
    double tickMs = 0;
    double atLimitUs = 0;
    int sent = 0;
};

Level measure(int live, int probe)
{
    SipStack stack;
    Challenger handler;
    int sent = 0;
    stack.setSendFunction([&sent](qintptr, const QByteArray&, const QHostAddress&, quint16, const QHostAddress&) {
        ++sent;
        return true;
    });
    stack.setHandler(&handler);
    stack.setMaxTransactions(live + 2 * probe + 10);
    const SipPacketInfo info = peer();

    Level r;
    r.live = live;
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < live; ++i)
        stack.onDatagram(info, registerText(i));
    r.fillS = clock.nsecsElapsed() / 1e9;

    QList<QByteArray> fresh;
    for (int i = 0; i < probe; ++i)
        fresh.append(registerText(live + i));
    clock.restart();
    for (const QByteArray& d : qAsConst(fresh))
        stack.onDatagram(info, d);
    r.newUs = clock.nsecsElapsed() / 1e3 / probe;

    // Retransmissions of requests spread over the whole table.
    const int total = live + probe;
    QList<QByteArray> again;
    for (int i = 0; i < probe; ++i)
        again.append(registerText(int(qint64(i) * total / probe)));
    clock.restart();
    for (const QByteArray& d : qAsConst(again))
        stack.onDatagram(info, d);
    r.retransUs = clock.nsecsElapsed() / 1e3 / probe;

    const int ticks = 5;
    clock.restart();
    for (int i = 0; i < ticks; ++i)
        stack.processEvents();
    r.tickMs = clock.nsecsElapsed() / 1e6 / ticks;
    r.sent = sent;
    if (handler.requests != total || stack.transactionCount() != total)
        std::fprintf(stderr, "warning: %d requests handled, %d transactions live (expected %d)\n", handler.requests,
                     stack.transactionCount(), total);

    // At the limit: as many new requests as there are live transactions
    // (no more can end before the next tick).
    stack.setMaxTransactions(qMax(1, total));
    QList<QByteArray> past;
    const int atLimit = qMax(1, total);
    for (int i = 0; i < atLimit; ++i)
        past.append(registerText(2 * total + i));
    const int before = stack.transactionCount();
    clock.restart();
    for (const QByteArray& d : qAsConst(past))
        stack.onDatagram(info, d);
    r.atLimitUs = clock.nsecsElapsed() / 1e3 / atLimit;
    if (stack.transactionCount() != before + atLimit)
        std::fprintf(stderr, "warning: %d transactions at the limit (expected %d)\n", stack.transactionCount(),
                     before + atLimit);
    return r;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QList<int> levels{0, 1000, 10000};
    int probe = 500;
    const QStringList args = app.arguments();
    for (int i = 1; i + 1 < args.size(); i += 2) {
        if (args.at(i) == QLatin1String("--levels")) {
            levels.clear();
            for (const QString& v : args.at(i + 1).split(QLatin1Char(',')))
                levels.append(v.toInt());
        } else if (args.at(i) == QLatin1String("--probe")) {
            probe = qMax(1, args.at(i + 1).toInt());
        }
    }
    SipStack::setLibraryLogLevel(-1);
    // Warm-up at the highest level, with freed memory kept by the allocator:
    // first touches of fresh pages (oSIP takes about 15 KB per transaction)
    // would otherwise be counted against whichever level grows the heap.
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    measure(*std::max_element(levels.cbegin(), levels.cend()), probe);
    std::printf("%10s %10s %14s %16s %10s %14s\n", "live", "fill s", "new REG us", "retransmit us", "tick ms",
                "at limit us");
    for (int live : qAsConst(levels)) {
        const Level r = measure(qMax(0, live), probe);
        std::printf("%10d %10.2f %14.1f %16.1f %10.2f %14.1f\n", r.live, r.fillS, r.newUs, r.retransUs, r.tickMs,
                    r.atLimitUs);
        std::fflush(stdout);
    }
    return 0;
}
