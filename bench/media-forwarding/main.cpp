// Forwarding benchmark of the media relay.
//
// Drives N linked stream pairs on loopback with 172-byte RTP packets (20 ms
// of G.711) and prints, in one run, for a bare Qt UDP receive-and-send loop
// (one process, one thread: the ceiling of the relay's design) and for the
// real zln-sbc-media:
//   - the highest offered rate forwarded without loss,
//   - one-way latency (median, 99th percentile) and loss at a fixed rate,
//     in rounds that alternate direct path (sender straight to receiver),
//     bare loop and relay, so a change of load on the host shows in all three,
//   - CPU time of the forwarding process per 1000 packets at that rate,
//   - for the relay, a flood of one stream's port by one sender as fast as it
//     goes (a foreign source, then the stream's own remote): the largest gap
//     of another stream carrying a call at 50 packets/s, and how long a
//     keep-alive on the control link takes meanwhile.
//   - for the relay, N idle control connections opened in quick batches
//     while pair 0 carries a call: the time until the relay has taken them
//     all, and the call's largest gap meanwhile beside its largest gap
//     without them,
//   - in this process, a media socket of the relay (and the runtime's UDP
//     transport beside it) flooded by one thread: the datagrams handed over
//     per pass of the event loop, largest in all and largest in the first and
//     in the last second (a bound that holds stays flat).
// With --held N the relay holds N more streams (RTCP on, two sockets each)
// to which nothing is sent, from before the sweep to the end: what the
// streams a relay holds cost its forwarding.
// The load average of the host is printed with every round.
//
//   media-forwarding-bench [--relay <path to zln-sbc-media>] [--pairs N]
//                          [--seconds S] [--latency-rate R] [--rounds K]
//                          [--cpus F,S,R | --cpus none] [--realtime]
//                          [--flood-seconds S] [--connections N]
//                          [--pass-seconds S] [--pass-work-us W] [--no-sweep]
//                          [--held N]
// --pass-work-us is the time spent on each datagram of the per-pass flood
// (default 2 us, about a relay's forwarding). --rounds 0 and --no-sweep leave the latency rounds and the zero-loss sweep
// out; --flood-seconds 0, --connections 0 and --pass-seconds 0 the others.
// --cpus pins the forwarding process (bare loop and relay alike) to core F,
// the sending thread to S and the receiving thread to R (default: the last
// three cores). --realtime runs the forwarding process and the receiving
// thread under SCHED_FIFO and the sender at nice -20 (needs the privilege),
// which takes most of the noise of other work on the host out of the
// figures. The sender stays an ordinary thread: it spins between packets,
// and a real-time thread that spins is throttled by the kernel.
// Every packet goes to 127.0.0.1 only; each run is bounded in time.

#include <arpa/inet.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QProcess>
#include <QUdpSocket>

#include "Sbc/zln-sbc-media/csbctransportmanager/csbctransportmanager.h"
#include "Terminal/Server/transports/qudptransport.h"
#include "Terminal/Server/transports/tpktframing.h"
#include "bench/lib/relaybench.h"

namespace {

using relaybench::Control;
using relaybench::cpuNs;
using relaybench::loadAverage;

const int PacketSize = 172;   // 12-byte RTP header + 160 bytes of G.711

qint64 nowNs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return qint64(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

int udpSocket(quint16& port, int rcvbuf)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (rcvbuf > 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
}

quint16 freeUdpPort()
{
    quint16 p = 0;
    const int fd = udpSocket(p, 0);
    ::close(fd);
    return p;
}

// Scheduling of the benchmark's parts: a core for each and, on request,
// real-time priority.
struct Placement
{
    int forwarderCpu = -1;   // -1: not pinned
    int senderCpu = -1;
    int receiverCpu = -1;
    bool realtime = false;
};

Placement g_placement;

void pinCurrentThread(int cpu)
{
    if (cpu < 0)
        return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    if (pthread_setaffinity_np(pthread_self(), sizeof set, &set) != 0)
        std::printf("warning: cannot pin a thread to core %d\n", cpu);
}

// Highest ordinary priority: the sender spins, which a real-time thread may
// not do, but it must not lose its core to other work either.
void boostCurrentThread()
{
    if (setpriority(PRIO_PROCESS, id_t(syscall(SYS_gettid)), -20) != 0)
        std::printf("warning: cannot raise the priority of the sender\n");
}

void realtimeCurrentThread()
{
    sched_param sp{};
    sp.sched_priority = 50;
    if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp) != 0)
        std::printf("warning: no real-time priority for the receiver\n");
}

// Every thread of a process onto one core (and to SCHED_FIFO when asked).
void placeProcess(qint64 pid, int cpu, bool realtime)
{
    const QStringList tasks =
        QDir(QStringLiteral("/proc/%1/task").arg(pid)).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& t : tasks) {
        const pid_t tid = pid_t(t.toInt());
        if (cpu >= 0) {
            cpu_set_t set;
            CPU_ZERO(&set);
            CPU_SET(cpu, &set);
            if (sched_setaffinity(tid, sizeof set, &set) != 0)
                std::printf("warning: cannot pin task %d to core %d\n", int(tid), cpu);
        }
        if (realtime) {
            sched_param sp{};
            sp.sched_priority = 50;
            if (sched_setscheduler(tid, SCHED_FIFO, &sp) != 0)
                std::printf("warning: no real-time priority for task %d\n", int(tid));
        }
    }
}

// ---------------------------------------------------------------------------
// The bare loop: one socket per pair, every datagram read is written on to
// the receiver.

int runBareLoop(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const quint16 sink = quint16(QByteArray(argv[2]).toUInt());
    std::vector<QUdpSocket*> socks;
    QByteArray buf(2048, 0);
    for (int i = 3; i < argc; ++i) {
        auto* s = new QUdpSocket(&app);
        if (!s->bind(QHostAddress::LocalHost, quint16(QByteArray(argv[i]).toUInt())))
            return 1;
        QObject::connect(s, &QUdpSocket::readyRead, s, [s, &buf, sink]() {
            while (s->hasPendingDatagrams()) {
                const qint64 n = s->readDatagram(buf.data(), buf.size());
                if (n > 0)
                    s->writeDatagram(buf.constData(), n, QHostAddress::LocalHost, sink);
            }
        });
        socks.push_back(s);
    }
    std::printf("ready\n");
    std::fflush(stdout);
    return app.exec();
}

// ---------------------------------------------------------------------------
// Sender and receiver

struct RunResult
{
    quint64 sent = 0;
    quint64 received = 0;
    std::vector<qint64> latencyNs;
    qint64 cpuNs = 0;   // of the forwarding process during the run
    qint64 sendNs = 0;  // from the first packet to the last
};

// Sends `rate` packets per second for `seconds`, spread over the targets;
// counts what the receiver gets until 300 ms after the last send.
RunResult run(int sendFd, int recvFd, const std::vector<quint16>& targets, int rate,
              double seconds, bool keepLatency, qint64 forwarderPid)
{
    RunResult r;
    std::atomic<bool> stop{false};
    std::atomic<quint64> received{0};
    if (keepLatency)
        r.latencyNs.reserve(size_t(rate * seconds) + 16);

    std::thread receiver([&]() {
        pinCurrentThread(g_placement.receiverCpu);
        if (g_placement.realtime)
            realtimeCurrentThread();
        char buf[2048];
        timeval tv{0, 20000};
        setsockopt(recvFd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        while (!stop.load(std::memory_order_relaxed)) {
            const ssize_t n = ::recv(recvFd, buf, sizeof buf, 0);
            if (n != PacketSize)
                continue;
            qint64 sentAt;
            std::memcpy(&sentAt, buf + 12, sizeof sentAt);
            if (keepLatency)
                r.latencyNs.push_back(nowNs() - sentAt);
            received.fetch_add(1, std::memory_order_relaxed);
        }
    });

    const qint64 cpu0 = forwarderPid ? cpuNs(forwarderPid) : 0;
    char pkt[PacketSize];
    std::memset(pkt, 0xD5, sizeof pkt);
    pkt[0] = char(0x80);
    pkt[1] = 0;   // PCMU
    const quint64 total = quint64(rate * seconds);
    std::vector<sockaddr_in> to(targets.size());
    for (size_t i = 0; i < targets.size(); ++i) {
        to[i].sin_family = AF_INET;
        to[i].sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to[i].sin_port = htons(targets[i]);
    }
    std::vector<quint16> seq(targets.size(), 0);
    const qint64 start = nowNs();
    const double intervalNs = 1e9 / rate;
    // When the sender itself was held up (another process took its core),
    // it catches up at no more than twice the rate, so that its hiccup does
    // not reach the forwarder as a burst far above the rate asked for; after
    // a hold-up of more than 5 ms the rest of the schedule moves on instead.
    const qint64 maxLagNs = 5000000;
    const qint64 minGapNs = qint64(intervalNs / 2);
    qint64 slip = 0;
    qint64 last = start - minGapNs;
    for (quint64 k = 0; k < total; ++k) {
        qint64 due = start + slip + qint64(double(k) * intervalNs);
        const qint64 late = nowNs() - due;
        if (late > maxLagNs) {
            slip += late;
            due += late;
        }
        const qint64 at = std::max(due, last + minGapNs);
        while (nowNs() < at) {
        }
        const size_t t = k % targets.size();
        const quint16 s = seq[t]++;
        pkt[2] = char(s >> 8);
        pkt[3] = char(s);
        const quint32 ts = quint32(s) * 160u;
        pkt[4] = char(ts >> 24);
        pkt[5] = char(ts >> 16);
        pkt[6] = char(ts >> 8);
        pkt[7] = char(ts);
        pkt[11] = char(t + 1);   // SSRC per pair
        last = nowNs();
        std::memcpy(pkt + 12, &last, sizeof last);
        ::sendto(sendFd, pkt, sizeof pkt, 0, reinterpret_cast<sockaddr*>(&to[t]), sizeof to[t]);
        ++r.sent;
    }
    // Drain: wait for the stragglers.
    const qint64 end = nowNs();
    r.sendNs = end - start;
    while (nowNs() - end < 300000000LL && received.load() < r.sent)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    if (forwarderPid)
        r.cpuNs = cpuNs(forwarderPid) - cpu0;
    stop = true;
    receiver.join();
    r.received = received.load();
    return r;
}

void percentiles(std::vector<qint64> v, double& p50, double& p99)
{
    if (v.empty()) {
        p50 = p99 = 0;
        return;
    }
    std::sort(v.begin(), v.end());
    p50 = v[v.size() / 2] / 1000.0;
    p99 = v[std::min(v.size() - 1, size_t(double(v.size()) * 0.99))] / 1000.0;
}

// The highest rate of the steps forwarded without loss (0: not even the first).
int zeroLossRate(const char* name, int sendFd, int recvFd, const std::vector<quint16>& targets,
                 double seconds)
{
    int best = 0;
    const int rates[] = {25000, 50000, 75000, 100000, 125000, 150000, 175000, 200000, 250000, 300000, 400000};
    for (int rate : rates) {
        const RunResult r = run(sendFd, recvFd, targets, rate, seconds, false, 0);
        const double sentRate = r.sendNs ? double(r.sent) * 1e9 / double(r.sendNs) : 0;
        std::printf("  %-6s %7d pkt/s offered (sent at %7.0f): %9llu sent, %9llu received, %7lld "
                    "lost  [load %s]\n",
                    name, rate, sentRate, (unsigned long long)r.sent,
                    (unsigned long long)r.received, (long long)(r.sent - r.received),
                    loadAverage().constData());
        std::fflush(stdout);
        if (r.received < r.sent)
            break;
        if (sentRate < 0.9 * rate) {
            std::printf("  %-6s the sender could not keep %d pkt/s: sweep ends here\n", name, rate);
            break;
        }
        best = rate;
    }
    return best;
}

// Latency samples, loss and CPU time of one path, gathered over the rounds.
struct PathFigures
{
    std::vector<qint64> latencyNs;
    quint64 sent = 0;
    quint64 received = 0;
    qint64 cpuNs = 0;
    std::vector<double> roundP99us;

    void add(const RunResult& r)
    {
        latencyNs.insert(latencyNs.end(), r.latencyNs.begin(), r.latencyNs.end());
        sent += r.sent;
        received += r.received;
        cpuNs += r.cpuNs;
    }
    double cpuMsPer1000() const
    {
        return received ? double(cpuNs) / 1e6 / double(received) * 1000.0 : 0;
    }
};

// One latency run; prints its figures on the current line.
void latencyRound(PathFigures& path, int sendFd, int recvFd, const std::vector<quint16>& targets,
                  qint64 pid, int rate, double seconds)
{
    const RunResult r = run(sendFd, recvFd, targets, rate, seconds, true, pid);
    double p50 = 0, p99 = 0;
    percentiles(r.latencyNs, p50, p99);
    path.add(r);
    path.roundP99us.push_back(p99);
    std::printf(" | %5.1f %7.1f %7.1f %5lld", r.sendNs ? double(r.sent) * 1e6 / double(r.sendNs) : 0.0,
                p50, p99, (long long)(r.sent - r.received));
    if (pid)
        std::printf(" %6.2f", r.received ? double(r.cpuNs) / 1e3 / double(r.received) : 0.0);
    std::fflush(stdout);
}

void printPath(const char* name, const PathFigures& p, const PathFigures* direct)
{
    double p50 = 0, p99 = 0;
    percentiles(p.latencyNs, p50, p99);
    std::vector<double> r = p.roundP99us;
    std::sort(r.begin(), r.end());
    std::printf("%-28s p50 %7.1f us  p99 %7.1f us  (best round p99 %7.1f, median round p99 %7.1f)",
                name, p50, p99, r.empty() ? 0.0 : r.front(), r.empty() ? 0.0 : r[r.size() / 2]);
    if (direct) {
        // p99 added: the median over the rounds of this path's p99 less the
        // direct path's p99 of the same round, so that one disturbed round
        // does not decide the figure.
        double d50 = 0, d99 = 0;
        percentiles(direct->latencyNs, d50, d99);
        std::vector<double> added;
        for (size_t i = 0; i < p.roundP99us.size() && i < direct->roundP99us.size(); ++i)
            added.push_back(p.roundP99us[i] - direct->roundP99us[i]);
        std::sort(added.begin(), added.end());
        std::printf("  added: p50 %+7.1f us, p99 %+7.1f us (median of rounds)", p50 - d50,
                    added.empty() ? 0.0 : added[added.size() / 2]);
    }
    std::printf("\n%-28s %llu sent, %llu lost", "", (unsigned long long)p.sent,
                (unsigned long long)(p.sent - p.received));
    if (direct)
        std::printf(", CPU %.3f ms per 1000 packets", p.cpuMsPer1000());
    std::printf("\n");
}

// Makes `count` streams that nothing is sent to, RTCP on: bound on 127.0.1.1
// at even ports from 10000 (below the kernel's ephemeral range, where the
// pairs' ports are), each its own remote on 127.0.1.2; up to 64 commands on
// their way at a time. A port another program holds is passed over. The
// number made.
int holdStreams(Control& control, int count)
{
    const int window = 64;
    int made = 0, sent = 0, answered = 0;
    int port = 10000;
    while (made < count) {
        while (made + (sent - answered) < count && sent - answered < window && port + 1 <= 32767) {
            const int id = 500000 + sent;
            control.send(relaybench::streamCommand(id, id % 2 ? "in" : "out", quint16(port),
                                                   quint16(33000 + 2 * (sent % 15000)), true, "127.0.1.1",
                                                   "127.0.1.2"));
            port += 2;
            ++sent;
        }
        if (sent == answered)
            break;
        const QByteArray resp = control.nextResp();
        if (resp.isEmpty())
            break;
        ++answered;
        if (Control::isOk(resp))
            ++made;
        else if (!resp.contains("open connection"))
            break;
    }
    return made;
}

// A call on one relayed pair: a packet every 20 ms from sendFd to callPort,
// marked in its payload, and its largest gap at recvFd, from start() to stop().
class CallProbe
{
public:
    CallProbe(int sendFd, int recvFd, quint16 callPort, int receiverCpu = -1)
        : m_sendFd(sendFd), m_recvFd(recvFd), m_port(callPort), m_receiverCpu(receiverCpu)
    {
    }
    void start()
    {
        m_running = true;
        m_sender = std::thread([this]() {
            char pkt[PacketSize];
            std::memset(pkt, 0xD5, sizeof pkt);
            pkt[0] = char(0x80);
            pkt[1] = 0;
            pkt[20] = 1;
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            to.sin_port = htons(m_port);
            for (quint16 seq = 1; m_running; ++seq) {
                pkt[2] = char(seq >> 8);
                pkt[3] = char(seq);
                ::sendto(m_sendFd, pkt, sizeof pkt, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
                ++m_sent;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
        m_receiver = std::thread([this]() {
            pinCurrentThread(m_receiverCpu);
            char buf[2048];
            timeval tv{0, 20000};
            setsockopt(m_recvFd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            qint64 last = nowNs();
            while (m_running) {
                const ssize_t n = ::recv(m_recvFd, buf, sizeof buf, 0);
                if (n == PacketSize && buf[20] == 1) {
                    ++m_received;
                    last = nowNs();
                }
                m_largestGapNs = std::max<qint64>(m_largestGapNs, nowNs() - last);
            }
        });
    }
    void stop()
    {
        m_running = false;
        m_sender.join();
        m_receiver.join();
    }
    int sent() const { return m_sent; }
    int received() const { return m_received; }
    double largestGapMs() const { return double(m_largestGapNs) / 1e6; }

private:
    int m_sendFd, m_recvFd;
    quint16 m_port;
    int m_receiverCpu;
    std::atomic<bool> m_running{false};
    std::atomic<int> m_sent{0}, m_received{0};
    std::atomic<qint64> m_largestGapNs{0};
    std::thread m_sender, m_receiver;
};


// A flood of `floodPort` from `floodFd` by one thread as fast as it sends,
// for `seconds`, while pair 0 of the relay (SSRC 1) carries a packet every
// 20 ms from sendFd (marked in its payload); prints that call's largest gap at the receiver and the
// time a keep-alive takes meanwhile.
void floodRound(const char* name, Control& control, int floodFd, quint16 floodPort, int sendFd,
                int recvFd, quint16 callPort, double seconds)
{
    std::atomic<bool> flooding{true};
    std::atomic<quint64> flooded{0};
    CallProbe call(sendFd, recvFd, callPort, g_placement.receiverCpu);
    call.start();
    const qint64 floodNs = qint64(seconds * 1e9);
    std::thread flood([&]() {
        pinCurrentThread(g_placement.senderCpu);
        char pkt[PacketSize];
        std::memset(pkt, 0xD5, sizeof pkt);
        pkt[0] = char(0x80);
        pkt[1] = 0;   // PCMU, the linked media
        pkt[20] = char(0x77);   // in the payload: the relay puts its own SSRC in
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(floodPort);
        const qint64 end = nowNs() + floodNs;
        quint64 n = 0;
        while (n % 1024 != 0 || nowNs() < end) {
            ::sendto(floodFd, pkt, sizeof pkt, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
            ++n;
        }
        flooded = n;
        flooding = false;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(qint64(seconds * 300)));
    const qint64 ka0 = nowNs();
    const bool kaOk = control.command(relaybench::keepAliveCommand(7));
    const qint64 kaNs = nowNs() - ka0;
    flood.join();
    call.stop();
    std::printf("  %-24s %9llu datagrams in %.1f s (%7.0f/s); other stream %4d of %4d packets, "
                "largest gap %7.1f ms; keep-alive %s in %7.1f ms\n",
                name, (unsigned long long)flooded.load(), seconds, double(flooded) / seconds,
                call.received(), call.sent(), call.largestGapMs(),
                kaOk ? "answered" : "NOT answered", double(kaNs) / 1e6);
    std::fflush(stdout);
    // What the flood left in the queues.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    char buf[2048];
    timeval tv{0, 1000};
    setsockopt(recvFd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    while (::recv(recvFd, buf, sizeof buf, 0) > 0) {
    }
}

// `count` idle control connections opened in batches of 32 while pair 0
// carries a call: the time until the relay has taken them all, and the
// call's largest gap meanwhile, beside its largest gap in as long a time
// without them. The last connection of each batch sends one keep-alive and
// waits for its answer before the next batch: the relay takes its
// connections in order, so the answer tells that the batch is in, and the
// listen queue (Qt listens with a backlog of 50) never overflows, which would
// make the kernel drop connection requests and the clients retry them a
// second later: what is measured is the relay's work, not those retries.
void acceptRound(quint16 ctl, int count, int sendFd, int recvFd, quint16 callPort)
{
    CallProbe quiet(sendFd, recvFd, callPort);
    quiet.start();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    quiet.stop();

    QByteArray ka;
    TPKTFraming::BuildFrame(relaybench::keepAliveCommand(9), ka);
    const int batch = 32;
    std::vector<int> fds;
    fds.reserve(size_t(count));
    CallProbe call(sendFd, recvFd, callPort);
    call.start();
    const qint64 t0 = nowNs();
    qint64 slowestBatchNs = 0;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(ctl);
    bool ok = true;
    while (ok && int(fds.size()) < count) {
        const qint64 b0 = nowNs();
        const int n = std::min(batch, count - int(fds.size()));
        for (int i = 0; i < n; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
                std::printf("  connection %d failed: %s\n", int(fds.size()) + 1, std::strerror(errno));
                if (fd >= 0)
                    ::close(fd);
                ok = false;
                break;
            }
            fds.push_back(fd);
        }
        if (!ok)
            break;
        const int last = fds.back();
        ok = ::send(last, ka.constData(), size_t(ka.size()), MSG_NOSIGNAL) == ka.size();
        pollfd p{last, POLLIN, 0};
        char buf[512];
        ok = ok && ::poll(&p, 1, 60000) > 0 && ::recv(last, buf, sizeof buf, 0) > 0;
        if (!ok)
            std::printf("  no answer on connection %d\n", int(fds.size()));
        slowestBatchNs = std::max(slowestBatchNs, nowNs() - b0);
    }
    const qint64 acceptedNs = nowNs() - t0;
    // The call goes on a while after, so that a late stall shows too.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    call.stop();
    for (int fd : fds)
        ::close(fd);
    std::printf("  %d connections taken%s in %.2f s (slowest batch of %d: %.1f ms); call %d of %d packets, "
                "largest gap %.1f ms (without them: %d of %d, %.1f ms)\n",
                int(fds.size()), ok ? "" : " (INCOMPLETE)", double(acceptedNs) / 1e9, batch,
                double(slowestBatchNs) / 1e6, call.received(), call.sent(), call.largestGapMs(),
                quiet.received(), quiet.sent(), quiet.largestGapMs());
    std::fflush(stdout);
}

// Counts the datagrams a socket hands over between two passes of the event
// loop: a posted event that posts itself again runs once per pass (events
// posted while the posted ones are sent wait for the next pass).
class PassCounter : public QObject
{
public:
    // workNs: time spent on each datagram, as a relay spends it forwarding.
    PassCounter(QUDPTransport* socket, qint64 workNs)
    {
        QObject::connect(socket, &QUDPTransport::DataReceived, this, [this, workNs]() {
            const qint64 until = nowNs() + workNs;
            while (nowNs() < until) {
            }
            ++m_inPass;
            ++m_total;
        });
        m_clock.start();
        QCoreApplication::postEvent(this, new QEvent(QEvent::User));
    }
    qint64 total() const { return m_total; }
    qint64 passes() const { return m_passes; }
    int largest() const { return m_largest; }
    int largestFirstSecond() const { return m_largestFirst; }
    int largestLastSecond(qint64 endMs) const
    {
        int l = 0;
        for (const auto& p : m_bySecond)
            if (p.first >= endMs / 1000 - 1 && p.first < endMs / 1000)
                l = std::max(l, p.second);
        return l;
    }
    qint64 elapsedMs() const { return m_clock.elapsed(); }

protected:
    void customEvent(QEvent*) override
    {
        const qint64 second = m_clock.elapsed() / 1000;
        m_largest = std::max(m_largest, m_inPass);
        if (second == 0)
            m_largestFirst = std::max(m_largestFirst, m_inPass);
        if (m_bySecond.empty() || m_bySecond.back().first != second)
            m_bySecond.emplace_back(second, 0);
        m_bySecond.back().second = std::max(m_bySecond.back().second, m_inPass);
        m_inPass = 0;
        ++m_passes;
        QCoreApplication::postEvent(this, new QEvent(QEvent::User));
    }

private:
    QElapsedTimer m_clock;
    int m_inPass = 0;
    int m_largest = 0;
    int m_largestFirst = 0;
    qint64 m_total = 0;
    qint64 m_passes = 0;
    std::vector<std::pair<qint64, int>> m_bySecond;
};

// One thread floods `socket` (bound to 127.0.0.1:port) for `seconds` while
// this thread's event loop reads it.
void passRound(const char* name, QUDPTransport* socket, quint16 port, double seconds, qint64 workNs)
{
    PassCounter counter(socket, workNs);
    std::atomic<bool> flooding{true};
    std::atomic<quint64> flooded{0};
    std::thread flood([&]() {
        pinCurrentThread(g_placement.senderCpu);
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        char pkt[PacketSize];
        std::memset(pkt, 0xD5, sizeof pkt);
        pkt[0] = char(0x80);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(port);
        const qint64 end = nowNs() + qint64(seconds * 1e9);
        quint64 n = 0;
        while (n % 1024 != 0 || nowNs() < end) {
            ::sendto(fd, pkt, sizeof pkt, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
            ++n;
        }
        ::close(fd);
        flooded = n;
        flooding = false;
    });
    while (flooding)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    const qint64 endMs = counter.elapsedMs();
    flood.join();
    std::printf("  %-30s %9llu sent, %9lld handed over in %lld passes; per pass largest %6d "
                "(first second %6d, last second %6d)\n",
                name, (unsigned long long)flooded.load(), counter.total(), counter.passes(), counter.largest(),
                counter.largestFirstSecond(), counter.largestLastSecond(endMs));
    std::fflush(stdout);
    // What the flood left in the socket is read away before the next round.
    const qint64 drainEnd = nowNs() + 2000000000LL;
    while (socket->hasPendingDatagrams() && nowNs() < drainEnd)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
}

void passRounds(double seconds, double workUs)
{
    const qint64 workNs = qint64(workUs * 1000);
    std::printf("per-pass reads of one socket flooded by one thread, %.1f s each, %.1f us of work per "
                "datagram:\n",
                seconds, workUs);
    {
        CSBCTransportManager tm;
        ETransportOperationError err = toeSuccess;
        const quint16 port = freeUdpPort();
        const QHostAddress lo(QHostAddress::LocalHost);
        CSBCCustomTransportConnection* c = tm.OpenTransportConnection(ttUDP, true, false, lo, port, lo, 9, err);
        QUDPTransport* socket = tm.findUDPTransport(lo, port);
        if (c && socket)
            passRound("relay media socket", socket, port, seconds, workNs);
        else
            std::printf("  relay media socket: cannot open 127.0.0.1:%u\n", unsigned(port));
        if (c)
            tm.CloseTransportConnection(c, err);
    }
    {
        QUDPTransport socket;
        const quint16 port = freeUdpPort();
        if (socket.Connect(QHostAddress::LocalHost, port))
            passRound("runtime UDP transport", &socket, port, seconds, workNs);
    }
}

} // namespace

// Placement from "--cpus F,S,R", "none", or the last three cores.
bool parseCpus(const QString& arg, Placement& pl)
{
    if (arg == QLatin1String("none")) {
        pl.forwarderCpu = pl.senderCpu = pl.receiverCpu = -1;
        return true;
    }
    const QStringList parts = arg.split(',');
    if (parts.size() != 3)
        return false;
    bool ok1 = false, ok2 = false, ok3 = false;
    pl.forwarderCpu = parts[0].toInt(&ok1);
    pl.senderCpu = parts[1].toInt(&ok2);
    pl.receiverCpu = parts[2].toInt(&ok3);
    return ok1 && ok2 && ok3;
}

int main(int argc, char** argv)
{
    if (argc >= 3 && QByteArray(argv[1]) == "--bare-loop")
        return runBareLoop(argc, argv);

    QCoreApplication app(argc, argv);
    QString relayPath = QCoreApplication::applicationDirPath()
                        + "/../../Sbc/zln-sbc-media/zln-sbc-media";
    int pairs = 10;
    double seconds = 2.0;
    int latencyRate = 50000;
    int rounds = 5;
    double floodSeconds = 3.0;
    int connections = 2000;
    double passSeconds = 5.0;
    double passWorkUs = 2.0;
    bool sweep = true;
    int held = 0;
    const int cores = int(sysconf(_SC_NPROCESSORS_ONLN));
    if (cores >= 4) {
        g_placement.forwarderCpu = cores - 3;
        g_placement.senderCpu = cores - 2;
        g_placement.receiverCpu = cores - 1;
    }
    const QStringList args = app.arguments();
    for (int i = 1; i < args.size(); ++i) {
        const bool hasValue = i + 1 < args.size();
        if (args[i] == "--realtime") {
            g_placement.realtime = true;
        } else if (args[i] == "--relay" && hasValue) {
            relayPath = args[++i];
        } else if (args[i] == "--pairs" && hasValue) {
            pairs = qBound(1, args[++i].toInt(), 1000);
        } else if (args[i] == "--seconds" && hasValue) {
            seconds = qBound(0.2, args[++i].toDouble(), 10.0);
        } else if (args[i] == "--latency-rate" && hasValue) {
            latencyRate = qBound(1000, args[++i].toInt(), 400000);
        } else if (args[i] == "--rounds" && hasValue) {
            rounds = qBound(0, args[++i].toInt(), 50);
        } else if (args[i] == "--flood-seconds" && hasValue) {
            floodSeconds = qBound(0.0, args[++i].toDouble(), 30.0);
        } else if (args[i] == "--connections" && hasValue) {
            connections = qBound(0, args[++i].toInt(), 8000);
        } else if (args[i] == "--pass-seconds" && hasValue) {
            passSeconds = qBound(0.0, args[++i].toDouble(), 30.0);
        } else if (args[i] == "--pass-work-us" && hasValue) {
            passWorkUs = qBound(0.0, args[++i].toDouble(), 1000.0);
        } else if (args[i] == "--held" && hasValue) {
            held = qBound(0, args[++i].toInt(), 11000);
        } else if (args[i] == "--no-sweep") {
            sweep = false;
        } else if (args[i] == "--cpus" && hasValue) {
            if (!parseCpus(args[++i], g_placement)) {
                std::printf("--cpus takes F,S,R (three core numbers) or none\n");
                return 2;
            }
        } else {
            std::printf("unknown or incomplete option %s\n", qPrintable(args[i]));
            return 2;
        }
    }

    // Room for the idle control connections, here and in the relay, which
    // inherits the limit.
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && rlim_t(2 * held + 256) > files.rlim_cur) {
        held = (int(files.rlim_cur) - 256) / 2;
        std::printf("open files limited to %llu: %d streams held\n", (unsigned long long)files.rlim_cur, held);
    }
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && rlim_t(connections) + 64 > files.rlim_cur) {
        connections = int(files.rlim_cur) / 2 - 64;
        std::printf("open files limited to %llu: %d control connections\n",
                    (unsigned long long)files.rlim_cur, connections);
    }

    if (passSeconds > 0)
        passRounds(passSeconds, passWorkUs);

    quint16 sendPort = 0, recvPort = 0;
    const int sendFd = udpSocket(sendPort, 0);
    const int recvFd = udpSocket(recvPort, 8 * 1024 * 1024);
    if (sendFd < 0 || recvFd < 0)
        return 1;
    std::printf("%d pairs, %d-byte packets, %.1f s per step, latency at %d pkt/s in %d rounds\n",
                pairs, PacketSize, seconds, latencyRate, rounds);
    if (g_placement.forwarderCpu >= 0)
        std::printf("cores: forwarder %d, sender %d, receiver %d", g_placement.forwarderCpu,
                    g_placement.senderCpu, g_placement.receiverCpu);
    else
        std::printf("cores: not pinned");
    std::printf("%s; load average at start %s\n",
                g_placement.realtime ? ", forwarder and receiver SCHED_FIFO, sender nice -20" : "",
                loadAverage().constData());
    // The main thread is the sender.
    pinCurrentThread(g_placement.senderCpu);
    if (g_placement.realtime)
        boostCurrentThread();

    // The bare loop.
    std::vector<quint16> barePorts;
    QStringList loopArgs{QStringLiteral("--bare-loop"), QString::number(recvPort)};
    for (int i = 0; i < pairs; ++i) {
        barePorts.push_back(freeUdpPort());
        loopArgs << QString::number(barePorts.back());
    }
    QProcess loop;
    loop.start(QCoreApplication::applicationFilePath(), loopArgs);
    if (!loop.waitForReadyRead(10000)) {
        std::printf("bare loop did not start\n");
        return 1;
    }
    placeProcess(loop.processId(), g_placement.forwarderCpu, g_placement.realtime);

    // The relay, with its streams and links.
    relaybench::Relay relay;
    auto stopAll = [&]() {
        loop.kill();
        loop.waitForFinished(5000);
        relay.stop();
    };
    Control control;
    const bool up = relay.start(relayPath, held > 0 ? QByteArray("MaxStreamsPerConnection=100000\n") : QByteArray())
                    && control.connectTo(relay.controlPort());
    const quint16 ctl = relay.controlPort();
    std::vector<quint16> relayPorts;
    bool ok = up;
    for (int i = 0; ok && i < pairs; ++i) {
        relayPorts.push_back(freeUdpPort());
        ok = control.command(relaybench::streamCommand(2 * i + 1, "in", relayPorts.back(), sendPort))
             && control.command(relaybench::streamCommand(2 * i + 2, "out", freeUdpPort(), recvPort))
             && control.command(relaybench::muxCommand(100000 + i, i + 1, 2 * i + 1, 2 * i + 2));
    }
    if (!ok) {
        std::printf("relay set-up failed\n");
        stopAll();
        return 1;
    }
    if (held > 0) {
        QElapsedTimer fill;
        fill.start();
        const int made = holdStreams(control, held);
        std::printf("relay holds %d idle streams (RTCP on) besides the pairs, made in %lld ms\n", made,
                    fill.elapsed());
        if (made < held) {
            std::printf("relay could not make %d idle streams\n", held);
            stopAll();
            return 1;
        }
    }
    placeProcess(relay.pid(), g_placement.forwarderCpu, g_placement.realtime);

    // Warm-up, then the highest zero-loss rate of each.
    run(sendFd, recvFd, barePorts, 5000, 0.2, false, 0);
    run(sendFd, recvFd, relayPorts, 5000, 0.2, false, 0);
    int bareRate = 0, relayRate = 0;
    if (sweep) {
        std::printf("zero-loss sweep\n");
        bareRate = zeroLossRate("bare", sendFd, recvFd, barePorts, seconds);
        relayRate = zeroLossRate("relay", sendFd, recvFd, relayPorts, seconds);
    }

    // Latency rounds: direct path, bare loop and relay one after the other.
    std::printf("latency at %d pkt/s, %.1f s per path and round (kpkt/s sent at; latency us; lost "
                "packets; CPU us per packet)\n",
                latencyRate, seconds);
    std::printf("round  load (1/5/15 min) | direct  k/s     p50     p99  lost | bare   k/s     p50     "
                "p99  lost cpu/pkt | relay  k/s     p50     p99  lost cpu/pkt\n");
    PathFigures direct, bare, relayed;
    for (int k = 0; k < rounds; ++k) {
        std::printf("%5d  %-17s", k + 1, loadAverage().constData());
        latencyRound(direct, sendFd, recvFd, {recvPort}, 0, latencyRate, seconds);
        latencyRound(bare, sendFd, recvFd, barePorts, loop.processId(), latencyRate, seconds);
        latencyRound(relayed, sendFd, recvFd, relayPorts, relay.pid(), latencyRate, seconds);
        std::printf("\n");
    }

    // A flood of pair 1's incoming port while pair 0 carries a call.
    if (pairs >= 2 && floodSeconds > 0) {
        quint16 strangerPort = 0;
        const int strangerFd = udpSocket(strangerPort, 0);
        std::printf("flood of one relay port by one sender, %.1f s each:\n", floodSeconds);
        floodRound("from a foreign source", control, strangerFd, relayPorts[1], sendFd, recvFd,
                   relayPorts[0], floodSeconds);
        floodRound("from the stream's remote", control, sendFd, relayPorts[1], sendFd, recvFd,
                   relayPorts[0], floodSeconds);
        ::close(strangerFd);
    }
    if (connections > 0) {
        std::printf("idle control connections while pair 0 carries a call:\n");
        acceptRound(ctl, connections, sendFd, recvFd, relayPorts[0]);
    }
    stopAll();

    std::printf("\nzero-loss rate: bare Qt UDP loop (ceiling) %d pkt/s, zln-sbc-media %d pkt/s",
                bareRate, relayRate);
    if (bareRate > 0)
        std::printf(" -> %.2f of the ceiling", double(relayRate) / bareRate);
    std::printf("\nlatency at %d pkt/s over all rounds:\n", latencyRate);
    printPath("direct path", direct, nullptr);
    printPath("bare Qt UDP loop (ceiling)", bare, &direct);
    printPath("zln-sbc-media", relayed, &direct);
    std::printf("load average at end %s\n", loadAverage().constData());
    ::close(sendFd);
    ::close(recvFd);
    return 0;
}
