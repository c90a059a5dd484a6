// Stream set-up benchmark of the media relay.
//
// Drives the real zln-sbc-media over SBCP2 on loopback. For each number of
// streams asked (default 0, 1000, 5000 and 10000) it fills the relay with
// that many RTP streams (RTCP on, so two UDP sockets each) and then measures,
// on one control connection:
//   - the time from sending a "cs" that makes a stream to its RESP, and from
//     the "cs" that destroys it again to that RESP (median, 90th percentile
//     and largest of --samples pairs, on the same few ports each time),
//   - the relay's CPU time per pair of them (its scheduler's own accounting),
//   - the time a keep-alive takes to be answered meanwhile,
//   - the relay's CPU use over two seconds (--idle-seconds) in which it is
//     sent nothing (after three seconds of quiet),
// and, once the largest number is reached, the time to destroy all the
// streams beside the time that made them.
// Each --relay is run in turn, --rounds times (A B A B ...), so that a change
// of load on the host shows in all of them; the summary gives per relay the
// median over the rounds and their spread. Everything the benchmark made is
// destroyed again before the relay is stopped.
//
// With --in-process the commands go instead to the stream manager of this
// build inside this process, straight to its command handler: the times are
// then those of the relay's own work for a command, without the turns of its
// event loop (whose poll over every socket grows with the number of streams
// too); there is no idle figure then.
//
//   stream-setup-bench [--relay [label=]<path to zln-sbc-media>]... [--rounds K]
//                      [--levels 0,1000,5000,10000] [--samples N] [--no-rtcp]
//                      [--idle-seconds S]
//   stream-setup-bench --in-process [--rounds K] [--levels ...] [--samples N] [--no-rtcp]
//
// The streams are bound to 127.0.1.1 on ports 10000 to 32767 (below the
// kernel's ephemeral range, on an address no one else uses) and name
// 127.0.1.2 as their remote, to which nothing is sent: the relay sends only
// on linked streams, and none is linked. 10000 streams with RTCP take 20000
// sockets: the open-files limit of this process (which the relay inherits)
// is raised to what the largest number needs; where the hard limit is lower
// and cannot be raised (not root, or a container without the right to), the
// streams go without RTCP, one socket each; what still does not fit is left
// out, and the limit to set (ulimit -Hn, limits.conf) is printed.

#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QMap>
#include <QQueue>
#include <QTcpSocket>
#include <QThread>

#include "Sbc/zln-sbc-media/csbcstreammanager/csbcstreammanager.h"
#include "bench/lib/relaybench.h"

namespace {

const QByteArray LocalAddr = "127.0.1.1";
const QByteArray RemoteAddr = "127.0.1.2";
const quint16 FirstLocalPort = 10000;
const quint16 LastLocalPort = 32767;
const quint16 FirstRemotePort = 33000;
const int SampleIdBase = 1000000;   // ids of the measured streams

struct Spread
{
    double median = 0, p90 = 0, max = 0;
};

Spread spread(std::vector<double> v)
{
    Spread s;
    if (v.empty())
        return s;
    std::sort(v.begin(), v.end());
    s.median = v[v.size() / 2];
    s.p90 = v[std::min(v.size() - 1, size_t(double(v.size()) * 0.9))];
    s.max = v.back();
    return s;
}

// The number after the first `key="` in a document; -1 when there is none.
int idOf(const QByteArray& xml, const QByteArray& key)
{
    const int at = xml.indexOf(key + "=\"");
    if (at < 0)
        return -1;
    const int from = at + key.size() + 2;
    bool ok = false;
    const int v = xml.mid(from, xml.indexOf('"', from) - from).toInt(&ok);
    return ok ? v : -1;
}

// Where the commands go. Up to a window of them may be on their way; each
// is answered in turn.
class Target
{
public:
    virtual ~Target() = default;
    virtual void send(const QByteArray& xml) = 0;
    // The RESP to the oldest command not yet answered; empty when none came.
    virtual QByteArray answer() = 0;
    // Time on a CPU of what handles the commands (ns).
    virtual qint64 cpuNs() const = 0;
    virtual bool idles() const = 0;
};

// The relay program over its control connection.
class RelayTarget : public Target
{
public:
    RelayTarget(relaybench::Control& control, qint64 pid) : m_control(control), m_pid(pid) {}
    void send(const QByteArray& xml) override { m_control.send(xml); }
    QByteArray answer() override { return m_control.nextResp(); }
    qint64 cpuNs() const override { return relaybench::cpuNs(m_pid); }
    bool idles() const override { return true; }

private:
    relaybench::Control& m_control;
    qint64 m_pid;
};

// The stream manager of this build, its command handler called straight;
// what a command did is read from the manager and written as its RESP.
class InProcessTarget : public Target
{
public:
    InProcessTarget() : m_manager(0, relaybench::freeTcpPort())
    {
        m_manager.setLimits(100000, CSBCStreamManager::DefaultMaxMuxEntries,
                            CSBCStreamManager::DefaultMaxPendingReplies);
        m_manager.OnSBCP2ClientConnected(&m_client);
    }
    void send(const QByteArray& xml) override
    {
        const int cmd = idOf(xml, " id");
        const int stream = idOf(xml, "<STREAM id");
        m_manager.OnSBCP2DataReceived(&m_client, xml);
        const bool exists = m_manager.stream(CSBCStreamManager::streamKey(m_manager.connectionId(&m_client),
                                                                          quint32(stream)));
        const bool ok = stream < 0 || (xml.contains("type=\"rtp\"") ? exists : !exists);
        // Why a stream was not made is not known here: taken as a port that
        // another program holds, as the relay's answer would name it.
        m_answers.enqueue(ok ? QStringLiteral("<RESP id=\"%1\" result=\"0\"/>").arg(cmd).toUtf8()
                             : QStringLiteral("<RESP id=\"%1\" result=\"3\"><ERROR>open connection?</ERROR></RESP>")
                                   .arg(cmd)
                                   .toUtf8());
    }
    QByteArray answer() override { return m_answers.isEmpty() ? QByteArray() : m_answers.dequeue(); }
    qint64 cpuNs() const override
    {
        timespec ts;
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return qint64(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
    }
    bool idles() const override { return false; }

private:
    CSBCStreamManager m_manager;
    QTcpSocket m_client;   // stands for a control connection
    QQueue<QByteArray> m_answers;
};

// The figures of one relay at one number of streams.
struct Figures
{
    Spread create, destroy, keepAlive;   // us
    double cpuPerPairUs = 0;
    double idleCpuPercent = 0;
};

// The tear-down of one run: every stream it made destroyed at once.
struct Teardown
{
    int streams = 0;
    qint64 madeMs = 0;       // the fills of all levels together
    qint64 destroyedMs = 0;
};

// One relay filled step by step. Ports: even local ports with the next one
// for RTCP, taken in order; a port that the relay cannot bind (another
// program holds it) is passed over.
class Run
{
public:
    Run(Target& target, bool rtcp) : m_target(target), m_rtcp(rtcp) {}

    // Makes streams until there are `count`; false when the ports ran out
    // or the relay stopped answering.
    bool fillTo(int count)
    {
        const int window = 64;   // commands in flight
        QMap<int, quint16> pending;   // stream id -> its local port
        while (int(m_streams.size()) + pending.size() < count || !pending.isEmpty()) {
            while (int(m_streams.size()) + pending.size() < count && pending.size() < window) {
                const quint16 port = nextLocalPort();
                if (port == 0)
                    return false;
                const int id = ++m_lastId;
                m_target.send(create(id, port));
                pending.insert(id, port);
            }
            const QByteArray resp = m_target.answer();
            if (resp.isEmpty())
                return false;
            const int id = idOf(resp, " id");
            if (!pending.contains(id))
                continue;
            pending.remove(id);
            if (relaybench::Control::isOk(resp))
                m_streams.push_back(id);
            else if (!resp.contains("open connection"))
                std::printf("  stream %d refused: %s\n", id, resp.simplified().constData());
        }
        return true;
    }

    // Destroys every stream made by fillTo.
    bool destroyAll()
    {
        int sent = 0, answered = 0;
        const int window = 64;
        while (answered < int(m_streams.size())) {
            while (sent < int(m_streams.size()) && sent - answered < window) {
                m_target.send(relaybench::destroyCommand(m_streams[size_t(sent)], m_streams[size_t(sent)]));
                ++sent;
            }
            const QByteArray resp = m_target.answer();
            if (resp.isEmpty() || !relaybench::Control::isOk(resp))
                return false;
            ++answered;
        }
        m_streams.clear();
        return true;
    }

    // Pairs of a create and a destroy of one stream, each waited for; the
    // ports of the measured streams are the same few each time.
    bool measure(int samples, Figures& f)
    {
        if (m_samplePorts.empty())
            for (int i = 0; i < 4; ++i)
                m_samplePorts.push_back(nextLocalPort());
        std::vector<double> create, destroy;
        QElapsedTimer t;
        const qint64 cpu0 = m_target.cpuNs();
        for (int k = 0; k < samples; ++k) {
            const int id = SampleIdBase + k % 4;
            t.start();
            m_target.send(this->create(id, m_samplePorts[size_t(k % 4)], k % 2 == 0 ? "in" : "out"));
            const QByteArray made = m_target.answer();
            const qint64 madeNs = t.nsecsElapsed();
            if (made.contains("open connection") && nextSamplePort(k % 4)) {
                --k;   // another program holds the port: once more on another
                continue;
            }
            if (!relaybench::Control::isOk(made)) {
                std::printf("  measured stream refused: %s\n", made.simplified().constData());
                return false;
            }
            t.start();
            m_target.send(relaybench::destroyCommand(id, id));
            if (!relaybench::Control::isOk(m_target.answer()))
                return false;
            destroy.push_back(double(t.nsecsElapsed()) / 1000.0);
            create.push_back(double(madeNs) / 1000.0);
        }
        f.cpuPerPairUs = double(m_target.cpuNs() - cpu0) / 1000.0 / samples;
        f.create = spread(create);
        f.destroy = spread(destroy);
        return true;
    }

    bool keepAlives(int count, Spread& s)
    {
        std::vector<double> v;
        QElapsedTimer t;
        for (int k = 0; k < count; ++k) {
            t.start();
            m_target.send(relaybench::keepAliveCommand(k));
            if (!relaybench::Control::isOk(m_target.answer()))
                return false;
            v.push_back(double(t.nsecsElapsed()) / 1000.0);
        }
        s = spread(v);
        return true;
    }

    // Negative when the target has no time of its own (in process). The
    // count starts after a few seconds of quiet: the sockets just made have
    // then started their timers.
    double idleCpuPercent(int ms)
    {
        if (!m_target.idles())
            return -1;
        QThread::msleep(3000);
        const qint64 cpu0 = m_target.cpuNs();
        QThread::msleep(ulong(ms));
        return double(m_target.cpuNs() - cpu0) / 1e6 / ms * 100.0;
    }

    int streams() const { return int(m_streams.size()); }

private:
    QByteArray create(int id, quint16 port, const char* dir = nullptr)
    {
        // Each stream its own remote.
        const quint16 remote = quint16(FirstRemotePort + 2 * (id % 15000));
        return relaybench::streamCommand(id, dir ? dir : (id % 2 ? "in" : "out"), port, remote, m_rtcp, LocalAddr,
                                         RemoteAddr);
    }
    bool nextSamplePort(int i)
    {
        m_samplePorts[size_t(i)] = nextLocalPort();
        return m_samplePorts[size_t(i)] != 0;
    }
    quint16 nextLocalPort()
    {
        if (m_nextPort + 1 > LastLocalPort)
            return 0;
        const quint16 p = quint16(m_nextPort);
        m_nextPort += m_rtcp ? 2 : 1;
        return p;
    }

    Target& m_target;
    bool m_rtcp;
    int m_nextPort = FirstLocalPort;
    int m_lastId = 0;
    std::vector<int> m_streams;
    std::vector<quint16> m_samplePorts;
};

// Room for the relay's sockets: the open-files limit this process passes on.
// The largest number of streams that fits.
int raiseFileLimit(int wanted, bool rtcp)
{
    const rlim_t need = rlim_t(wanted + 8) * (rtcp ? 2 : 1) + 256;
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    if (files.rlim_cur < need) {
        rlimit raised = files;
        raised.rlim_cur = need;
        raised.rlim_max = std::max(files.rlim_max, need);
        if (setrlimit(RLIMIT_NOFILE, &raised) != 0) {
            raised.rlim_cur = files.rlim_max;
            raised.rlim_max = files.rlim_max;
            setrlimit(RLIMIT_NOFILE, &raised);
        }
        getrlimit(RLIMIT_NOFILE, &files);
    }
    if (files.rlim_cur >= need)
        return wanted;
    const int fits = int((files.rlim_cur - 256) / (rtcp ? 2 : 1)) - 8;
    std::printf("open files limited to %llu (hard limit %llu): at most %d streams. For %d streams set "
                "the hard limit to at least %llu (as root: ulimit -Hn %llu, or a \"nofile\" line in "
                "/etc/security/limits.conf)\n",
                (unsigned long long)files.rlim_cur, (unsigned long long)files.rlim_max, fits, wanted,
                (unsigned long long)need, (unsigned long long)need);
    return fits;
}

// Fills the target level by level, measures at each, prints a line each and
// adds the figures to `figures` (by level); destroys what it made at the end.
bool runLevels(const QString& label, Target& target, bool rtcp, const QList<int>& levels, int samples,
               int idleMs, QVector<QVector<Figures>>& figures, QVector<Teardown>& teardowns)
{
    Run run(target, rtcp);
    qint64 madeMs = 0;
    for (int l = 0; l < levels.size(); ++l) {
        QElapsedTimer fill;
        fill.start();
        if (!run.fillTo(levels[l])) {
            std::printf("%s: could not make %d streams (%d made)\n", qPrintable(label), levels[l], run.streams());
            return false;
        }
        const qint64 fillMs = fill.elapsed();
        madeMs += fillMs;
        Figures f;
        if (!run.measure(samples, f) || !run.keepAlives(50, f.keepAlive)) {
            std::printf("%s: no answer at %d streams\n", qPrintable(label), levels[l]);
            return false;
        }
        f.idleCpuPercent = run.idleCpuPercent(idleMs);
        figures[l].append(f);
        std::printf("%-10s %6d | %7.0f %7.0f %8.0f | %7.0f %7.0f %8.0f | %9.0f | %7.0f %8.0f | %8s | %s"
                    " (filled in %lld ms)\n",
                    qPrintable(label), levels[l], f.create.median, f.create.p90, f.create.max, f.destroy.median,
                    f.destroy.p90, f.destroy.max, f.cpuPerPairUs, f.keepAlive.median, f.keepAlive.max,
                    f.idleCpuPercent < 0 ? "-" : qPrintable(QStringLiteral("%1%").arg(f.idleCpuPercent, 0, 'f', 1)),
                    relaybench::loadAverage().constData(), fillMs);
        std::fflush(stdout);
    }
    QElapsedTimer teardown;
    teardown.start();
    const int made = run.streams();
    if (!run.destroyAll()) {
        std::printf("%s: the streams could not all be destroyed\n", qPrintable(label));
        return false;
    }
    Teardown t;
    t.streams = made;
    t.madeMs = madeMs;
    t.destroyedMs = teardown.elapsed();
    teardowns.append(t);
    std::printf("%-10s %d streams destroyed in %lld ms (made in %lld ms)\n", qPrintable(label), made,
                t.destroyedMs, t.madeMs);
    return true;
}

// One figure over the rounds, "median (smallest-largest)"; a figure below 10
// keeps one decimal where asked.
template <typename Get>
QString overRounds(const QVector<Figures>& fs, Get get, bool decimalWhenSmall)
{
    std::vector<double> v;
    for (const Figures& f : fs)
        v.push_back(get(f));
    const Spread s = spread(v);
    const int decimals = decimalWhenSmall && s.max < 10 ? 1 : 0;
    return QStringLiteral("%1 (%2-%3)")
        .arg(s.median, 0, 'f', decimals)
        .arg(*std::min_element(v.begin(), v.end()), 0, 'f', decimals)
        .arg(s.max, 0, 'f', decimals);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QList<QPair<QString, QString>> relays;   // label, path
    QList<int> levels{0, 1000, 5000, 10000};
    int samples = 200;
    int rounds = 1;
    int idleMs = 2000;
    bool rtcp = true;
    bool inProcess = false;
    const QStringList args = app.arguments();
    for (int i = 1; i < args.size(); ++i) {
        const bool hasValue = i + 1 < args.size();
        if (args[i] == "--relay" && hasValue) {
            const QString v = args[++i];
            const int eq = v.indexOf('=');
            relays << qMakePair(eq > 0 ? v.left(eq) : QStringLiteral("relay %1").arg(relays.size() + 1),
                                eq > 0 ? v.mid(eq + 1) : v);
        } else if (args[i] == "--levels" && hasValue) {
            levels.clear();
            for (const QString& l : args[++i].split(','))
                levels << qBound(0, l.toInt(), 11000);
            std::sort(levels.begin(), levels.end());
        } else if (args[i] == "--samples" && hasValue) {
            samples = qBound(10, args[++i].toInt(), 100000);
        } else if (args[i] == "--rounds" && hasValue) {
            rounds = qBound(1, args[++i].toInt(), 20);
        } else if (args[i] == "--idle-seconds" && hasValue) {
            idleMs = int(qBound(0.5, args[++i].toDouble(), 60.0) * 1000);
        } else if (args[i] == "--no-rtcp") {
            rtcp = false;
        } else if (args[i] == "--in-process") {
            inProcess = true;
        } else {
            std::printf("unknown or incomplete option %s\n", qPrintable(args[i]));
            return 2;
        }
    }
    if (relays.isEmpty())
        relays << qMakePair(QStringLiteral("relay"),
                            QCoreApplication::applicationDirPath() + "/../../Sbc/zln-sbc-media/zln-sbc-media");
    if (levels.isEmpty())
        return 2;
    int fits = raiseFileLimit(levels.last(), rtcp);
    if (fits < levels.last() && rtcp) {
        std::printf("RTCP off, one socket per stream, so that %d streams fit\n", levels.last());
        rtcp = false;
        fits = raiseFileLimit(levels.last(), rtcp);
    }
    while (!levels.isEmpty() && levels.last() > fits)
        levels.removeLast();
    if (levels.isEmpty())
        return 1;

    std::printf("streams on %s ports %u-%u with RTCP %s, remote %s; %d create/destroy pairs per level; "
                "load average at start %s\n",
                LocalAddr.constData(), unsigned(FirstLocalPort), unsigned(LastLocalPort), rtcp ? "on" : "off",
                RemoteAddr.constData(), samples, relaybench::loadAverage().constData());
    std::printf("%-10s %6s | %-24s | %-24s | %9s | %-16s | %8s | %s\n", "relay", "streams",
                "create us med/p90/max", "destroy us med/p90/max", "cpu/pair", "keep-alive med/max",
                "idle cpu", "load");
    std::fflush(stdout);

    // [relay][level] -> figures of each round
    if (inProcess)
        relays = {qMakePair(QStringLiteral("in-process"), QString())};
    QVector<QVector<QVector<Figures>>> all(relays.size(), QVector<QVector<Figures>>(levels.size()));
    QVector<QVector<Teardown>> teardowns(relays.size());
    bool failed = false;
    for (int round = 0; round < rounds; ++round) {
        for (int r = 0; r < relays.size(); ++r) {
            if (inProcess) {
                InProcessTarget target;
                if (!runLevels(relays[r].first, target, rtcp, levels, samples, idleMs, all[r], teardowns[r]))
                    return 1;
                continue;
            }
            relaybench::Relay relay;
            relaybench::Control control;
            // Room for the streams of every connection id.
            if (!relay.start(relays[r].second, "MaxStreamsPerConnection=100000\n")
                || !control.connectTo(relay.controlPort())) {
                std::printf("%s: relay did not come up\n", qPrintable(relays[r].first));
                return 1;
            }
            RelayTarget target(control, relay.pid());
            // A relay that falls over at some number of streams leaves its
            // figures out from there on; the others go on.
            if (!runLevels(relays[r].first, target, rtcp, levels, samples, idleMs, all[r], teardowns[r]))
                failed = true;
            relay.stop();
        }
    }

    if (rounds > 1) {
        std::printf("\nmedian over %d rounds (smallest-largest of the rounds' medians), us\n", rounds);
        std::printf("%-10s %6s | %-22s | %-22s | %-22s | %-22s\n", "relay", "streams", "create", "destroy",
                    "relay cpu per pair", "keep-alive");
        for (int l = 0; l < levels.size(); ++l) {
            for (int r = 0; r < relays.size(); ++r) {
                const QVector<Figures>& fs = all[r][l];
                if (fs.isEmpty())
                    continue;
                auto over = [&fs](auto get) { return overRounds(fs, get, false); };
                std::printf("%-10s %6d | %-22s | %-22s | %-22s | %-22s\n", qPrintable(relays[r].first), levels[l],
                            qPrintable(over([](const Figures& f) { return f.create.median; })),
                            qPrintable(over([](const Figures& f) { return f.destroy.median; })),
                            qPrintable(over([](const Figures& f) { return f.cpuPerPairUs; })),
                            qPrintable(over([](const Figures& f) { return f.keepAlive.median; })));
            }
        }
        std::printf("\n%-10s %6s | %-22s | %-22s | %-22s | %-22s\n", "relay", "streams", "create max us",
                    "destroy max us", "keep-alive max us", "idle cpu %");
        for (int l = 0; l < levels.size(); ++l) {
            for (int r = 0; r < relays.size(); ++r) {
                const QVector<Figures>& fs = all[r][l];
                if (fs.isEmpty())
                    continue;
                auto over = [&fs](auto get) { return overRounds(fs, get, true); };
                std::printf("%-10s %6d | %-22s | %-22s | %-22s | %-22s\n", qPrintable(relays[r].first), levels[l],
                            qPrintable(over([](const Figures& f) { return f.create.max; })),
                            qPrintable(over([](const Figures& f) { return f.destroy.max; })),
                            qPrintable(over([](const Figures& f) { return f.keepAlive.max; })),
                            qPrintable(over([](const Figures& f) { return f.idleCpuPercent; })));
            }
        }
        std::printf("\n%-10s %7s | %-22s | %-22s | %s\n", "relay", "streams", "made in ms", "destroyed in ms",
                    "destroyed / made");
        for (int r = 0; r < relays.size(); ++r) {
            std::vector<double> made, destroyed, ratio;
            for (const Teardown& t : teardowns[r]) {
                made.push_back(double(t.madeMs));
                destroyed.push_back(double(t.destroyedMs));
                ratio.push_back(t.madeMs > 0 ? double(t.destroyedMs) / double(t.madeMs) : 0.0);
            }
            if (made.empty())
                continue;
            std::printf("%-10s %7d | %-22.0f | %-22.0f | %.2f\n", qPrintable(relays[r].first),
                        teardowns[r].first().streams, spread(made).median, spread(destroyed).median,
                        spread(ratio).median);
        }
    }
    std::printf("load average at end %s\n", relaybench::loadAverage().constData());
    return failed ? 1 : 0;
}
