// Lean SIP OPTIONS flood on loopback: sends OPTIONS requests at a fixed rate
// to a SIP server on 127.0.0.0/8, retransmits each like a SIP client (timer
// E: T1, doubling up to T2, until a final answer or timer F) and counts the
// final answers per second. A load generator like sipp saturates its own
// core before the server does; this one sends from one thread and receives
// on another, with nothing per request beyond a flag and a counter.
//
// Usage: sip-flood --port P [--host 127.0.0.1] --rate R [--seconds S]
//                  [--timer-f S] [--t1 MS] [--t2 MS] [--warmup S]
//   --rate R       new requests per second
//   --seconds S    how long new requests are sent (default 10)
//   --timer-f S    a request without final answer after S seconds is given
//                  up (default 32, as SIP's 64*T1; shorter keeps a run short)
//   --t1, --t2     the retransmission timers in ms (default 500, 4000)
//   --warmup S     seconds at the start left out of the steady goodput (default 2)
// It stops by itself: S seconds of sending, then at most timer F for the
// last requests. It sends to loopback addresses only.
//
// Prints one line per second (new requests, retransmissions, first final
// answers, answers to requests already answered) and a summary: the steady
// goodput (first final answers per second over the sending time after the
// warm-up), requests answered and given up, and the answer time.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
    std::string host = "127.0.0.1";
    int port = 0;
    double rate = 0;
    double seconds = 10;
    double timerF = 32;
    int t1Ms = 500;
    int t2Ms = 4000;
    double warmup = 2;
};

bool parse(int argc, char** argv, Options& o)
{
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (i + 1 >= argc)
            return false;
        const char* v = argv[++i];
        if (a == "--host") o.host = v;
        else if (a == "--port") o.port = std::atoi(v);
        else if (a == "--rate") o.rate = std::atof(v);
        else if (a == "--seconds") o.seconds = std::atof(v);
        else if (a == "--timer-f") o.timerF = std::atof(v);
        else if (a == "--t1") o.t1Ms = std::atoi(v);
        else if (a == "--t2") o.t2Ms = std::atoi(v);
        else if (a == "--warmup") o.warmup = std::atof(v);
        else return false;
    }
    return o.port > 0 && o.port < 65536 && o.rate > 0 && o.seconds > 0 && o.seconds <= 600
           && o.timerF > 0 && o.timerF <= 64 && o.t1Ms > 0 && o.t2Ms >= o.t1Ms
           && o.warmup >= 0 && o.warmup < o.seconds;
}

// Seconds the run is split into for the per-second lines.
struct Second {
    std::atomic<uint64_t> sent{0};
    std::atomic<uint64_t> retransmitted{0};
    std::atomic<uint64_t> answered{0};
    std::atomic<uint64_t> duplicates{0};
};

struct Run {
    Options o;
    int fd = -1;
    sockaddr_in target{};
    uint16_t localPort = 0;
    Clock::time_point start;
    uint64_t total = 0;
    std::unique_ptr<std::atomic<uint8_t>[]> answered;
    // Answer time of each answered request, in microseconds from its first send.
    std::unique_ptr<std::atomic<uint32_t>[]> answerUs;
    std::vector<Second> seconds;
    std::atomic<bool> sending{true};
    std::atomic<bool> receiving{true};
    std::atomic<uint64_t> sendErrors{0};
    std::atomic<uint64_t> provisional{0};
    std::atomic<uint64_t> foreign{0};

    double elapsed() const { return std::chrono::duration<double>(Clock::now() - start).count(); }
    Second& secondAt(double t)
    {
        size_t s = t < 0 ? 0 : size_t(t);
        return seconds[std::min(s, seconds.size() - 1)];
    }
    double startOf(uint64_t i) const { return double(i) / o.rate; }
};

std::string request(const Run& r, uint64_t i)
{
    const std::string host = r.o.host + ":" + std::to_string(r.o.port);
    const std::string me = "127.0.0.1:" + std::to_string(r.localPort);
    const std::string n = std::to_string(i);
    return "OPTIONS sip:" + host + " SIP/2.0\r\n"
           "Via: SIP/2.0/UDP " + me + ";branch=z9hG4bK-flood-" + n + "\r\n"
           "From: <sip:flood@" + me + ">;tag=fl" + n + "\r\n"
           "To: <sip:" + host + ">\r\n"
           "Call-ID: flood-" + n + "@" + me + "\r\n"
           "CSeq: 1 OPTIONS\r\n"
           "Contact: <sip:flood@" + me + ">\r\n"
           "Max-Forwards: 70\r\n"
           "Accept: application/sdp\r\n"
           "Content-Length: 0\r\n\r\n";
}

void sendOne(Run& r, uint64_t i, bool retransmission)
{
    const std::string msg = request(r, i);
    const ssize_t n = ::sendto(r.fd, msg.data(), msg.size(), 0,
                               reinterpret_cast<const sockaddr*>(&r.target), sizeof(r.target));
    if (n < 0) {
        r.sendErrors.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    Second& s = r.secondAt(r.elapsed());
    (retransmission ? s.retransmitted : s.sent).fetch_add(1, std::memory_order_relaxed);
}

// Sends the new requests on time and the retransmissions when due. The
// retransmission times from a request's first send are the same for all
// requests, so one queue per retransmission stays ordered by due time.
void sender(Run& r)
{
    std::vector<double> offsets; // seconds after the first send
    const double t1 = r.o.t1Ms / 1000.0;
    const double t2 = r.o.t2Ms / 1000.0;
    for (double at = t1, interval = t1; at < r.o.timerF; ) {
        offsets.push_back(at);
        interval = std::min(interval * 2, t2);
        at += interval;
    }
    std::vector<std::deque<uint64_t>> due(offsets.size());
    uint64_t next = 0;
    for (;;) {
        const double now = r.elapsed();
        const uint64_t upTo = std::min<uint64_t>(r.total, uint64_t(now * r.o.rate) + 1);
        while (next < upTo) {
            sendOne(r, next, false);
            if (!due.empty())
                due[0].push_back(next);
            ++next;
        }
        bool waiting = next < r.total;
        for (size_t k = 0; k < due.size(); ++k) {
            auto& q = due[k];
            while (!q.empty()) {
                const uint64_t i = q.front();
                if (r.answered[i].load(std::memory_order_relaxed)) {
                    q.pop_front();
                    continue;
                }
                if (r.startOf(i) + offsets[k] > now)
                    break;
                q.pop_front();
                sendOne(r, i, true);
                if (k + 1 < due.size())
                    due[k + 1].push_back(i);
            }
            waiting = waiting || !q.empty();
        }
        if (!waiting)
            break;
        // The last requests are given up at timer F.
        if (next >= r.total && now > r.startOf(r.total - 1) + r.o.timerF)
            break;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    r.sending = false;
}

// Reads the answers: the status code and the request number from the Call-ID.
void receiver(Run& r)
{
    std::vector<char> buf(65536);
    const std::string key = "Call-ID: flood-";
    for (;;) {
        pollfd p{r.fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, 100);
        if (ready <= 0) {
            if (!r.receiving)
                return;
            continue;
        }
        for (int batch = 0; batch < 256; ++batch) {
            const ssize_t n = ::recv(r.fd, buf.data(), buf.size() - 1, MSG_DONTWAIT);
            if (n < 0)
                break;
            buf[size_t(n)] = '\0';
            const double now = r.elapsed();
            if (n < 12 || std::strncmp(buf.data(), "SIP/2.0 ", 8) != 0) {
                r.foreign.fetch_add(1, std::memory_order_relaxed);
                continue;
            }
            const int code = std::atoi(buf.data() + 8);
            const char* id = std::strstr(buf.data(), key.c_str());
            if (id == nullptr) {
                r.foreign.fetch_add(1, std::memory_order_relaxed);
                continue;
            }
            const uint64_t i = std::strtoull(id + key.size(), nullptr, 10);
            if (i >= r.total) {
                r.foreign.fetch_add(1, std::memory_order_relaxed);
                continue;
            }
            if (code < 200) {
                r.provisional.fetch_add(1, std::memory_order_relaxed);
                continue;
            }
            Second& s = r.secondAt(now);
            if (r.answered[i].exchange(1, std::memory_order_relaxed) == 0) {
                s.answered.fetch_add(1, std::memory_order_relaxed);
                r.answerUs[i].store(uint32_t(std::max(0.0, now - r.startOf(i)) * 1e6), std::memory_order_relaxed);
            } else {
                s.duplicates.fetch_add(1, std::memory_order_relaxed);
            }
        }
    }
}

bool loopback(const std::string& host, in_addr* out)
{
    if (::inet_pton(AF_INET, host.c_str(), out) != 1)
        return false;
    return (ntohl(out->s_addr) >> 24) == 127;
}

} // namespace

int main(int argc, char** argv)
{
    Run r;
    if (!parse(argc, argv, r.o)) {
        std::fprintf(stderr, "usage: sip-flood --port P [--host 127.0.0.1] --rate R [--seconds S] "
                             "[--timer-f S] [--t1 MS] [--t2 MS] [--warmup S]\n");
        return 2;
    }
    r.target.sin_family = AF_INET;
    r.target.sin_port = htons(uint16_t(r.o.port));
    if (!loopback(r.o.host, &r.target.sin_addr)) {
        std::fprintf(stderr, "sip-flood sends to 127.0.0.0/8 only, not to %s\n", r.o.host.c_str());
        return 2;
    }
    r.fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(local);
    if (r.fd < 0 || ::bind(r.fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0
        || ::getsockname(r.fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) {
        std::perror("sip-flood: socket");
        return 1;
    }
    r.localPort = ntohs(local.sin_port);
    // Answers must not be lost here: a big receive buffer (beyond the
    // system's limit when allowed).
    const int size = 32 << 20;
    ::setsockopt(r.fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    ::setsockopt(r.fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size));
    ::setsockopt(r.fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));

    r.total = uint64_t(r.o.rate * r.o.seconds);
    r.answered.reset(new std::atomic<uint8_t>[r.total]);
    r.answerUs.reset(new std::atomic<uint32_t>[r.total]);
    for (uint64_t i = 0; i < r.total; ++i) {
        r.answered[i].store(0, std::memory_order_relaxed);
        r.answerUs[i].store(0, std::memory_order_relaxed);
    }
    r.seconds = std::vector<Second>(size_t(r.o.seconds + r.o.timerF) + 2);
    std::printf("sip-flood: %.0f OPTIONS/s for %.0f s to %s:%d (T1 %d ms, T2 %d ms, timer F %.0f s)\n",
                r.o.rate, r.o.seconds, r.o.host.c_str(), r.o.port, r.o.t1Ms, r.o.t2Ms, r.o.timerF);
    r.start = Clock::now();
    std::thread rx(receiver, std::ref(r));
    std::thread tx(sender, std::ref(r));
    tx.join();
    // Answers still under way.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    r.receiving = false;
    rx.join();
    ::close(r.fd);

    const double end = r.elapsed();
    std::printf("%4s %8s %8s %8s %8s\n", "s", "new", "retrans", "answered", "dup");
    for (size_t s = 0; s < r.seconds.size() && double(s) < end; ++s) {
        const Second& x = r.seconds[s];
        std::printf("%4zu %8llu %8llu %8llu %8llu\n", s, (unsigned long long)x.sent.load(),
                    (unsigned long long)x.retransmitted.load(), (unsigned long long)x.answered.load(),
                    (unsigned long long)x.duplicates.load());
    }
    uint64_t steady = 0, answered = 0, retrans = 0, dups = 0;
    for (size_t s = 0; s < r.seconds.size(); ++s) {
        if (double(s) >= r.o.warmup && double(s) + 1 <= r.o.seconds)
            steady += r.seconds[s].answered.load();
        retrans += r.seconds[s].retransmitted.load();
        dups += r.seconds[s].duplicates.load();
    }
    std::vector<uint32_t> times;
    times.reserve(size_t(r.total));
    for (uint64_t i = 0; i < r.total; ++i) {
        if (r.answered[i].load()) {
            ++answered;
            times.push_back(r.answerUs[i].load());
        }
    }
    std::sort(times.begin(), times.end());
    auto pct = [&](double p) {
        return times.empty() ? 0.0 : times[std::min(times.size() - 1, size_t(p * double(times.size())))] / 1000.0;
    };
    const double window = std::floor(r.o.seconds) - std::ceil(r.o.warmup);
    std::printf("offered %.0f/s: steady goodput %.0f answers/s (seconds %.0f-%.0f) | answered %llu of %llu, "
                "given up %llu | retransmissions %llu, duplicate answers %llu, provisional %llu | "
                "answer time p50 %.1f ms, p99 %.1f ms | send errors %llu\n",
                r.o.rate, window > 0 ? double(steady) / window : 0.0, std::ceil(r.o.warmup),
                std::floor(r.o.seconds), (unsigned long long)answered, (unsigned long long)r.total,
                (unsigned long long)(r.total - answered), (unsigned long long)retrans,
                (unsigned long long)dups, (unsigned long long)r.provisional.load(), pct(0.5), pct(0.99),
                (unsigned long long)r.sendErrors.load());
    return 0;
}
