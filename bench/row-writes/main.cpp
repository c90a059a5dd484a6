// Main-thread cost of the session engine's row writes (a session row's
// status writes and ends), driven straight through its slots against a
// database stand-in that only counts what is queued and answers it as told.
//
//   - kept: the database is away while calls end, so each call's status
//     write and end are kept (N writes in all); then it comes back with
//     room for 4 096 statements, and every one of them fails. Printed: the
//     main thread's CPU time of the reconnect (the kept writes sent) and of
//     the failed answers (each failed write kept again, ahead of its row's
//     later writes).
//   - sent: calls end while the database takes every statement at once and
//     each succeeds: CPU time per 100 000 row writes sent and answered, the
//     median of five rounds of the number given.
//
//   row-writes-bench [--kept 2000,16000,64000] [--sent 500000]
// Build without sanitizers (Release) for meaningful numbers.

#include "Sbc/zln-sbc-server/sip/csipmediaengine-sbc/csipmediaengine.h"
#include "Sbc/zln-sbc-server/sip/cpjsipwrapper-sbc/cpjsipauthsession.h"

#include <QCoreApplication>
#include <QStringList>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <vector>

namespace {

const int Room = 4096;

double threadMs()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// A call whose row holds another function status than the one it ends in:
// its end is a status write, then the row's end.
class EndingCall : public CPJSIP_REG_Session
{
public:
    EndingCall() : CPJSIP_REG_Session(nullptr, nullptr, true, artInvite)
    {
        set_rel_all(0, 2, QStringLiteral("call ended"));
        set_FStatus(pjFSrouteDefining);
    }
    void endRow(CSIPMediaEngine& engine, qint32 id)
    {
        set_db_id(id);
        set_row_status(-1, int(pjFSuserDefining));
        engine.OnDeleteSession(this);
    }
};

// The engine with its statements queued into `owners` while `room` lasts
// (-1: any number).
struct Bench
{
    CSIPMediaEngine engine;
    std::vector<QObject*> owners;
    int room = -1;

    Bench()
    {
        engine.setLogLevel(0);
        QObject::connect(&engine, &CSIPMediaEngine::CallExecuteSqlQueryAnync, &engine,
                         [this](QObject* owner, const QString&, const QVector<QVariant>&) {
                             if (room == 0)
                                 return false;
                             if (room > 0)
                                 --room;
                             owners.push_back(owner);
                             return true;
                         },
                         Qt::DirectConnection);
        engine.Start();
        engine.onDBstatusChanged(dsNormal, QStringLiteral("SEG"), QStringLiteral("bench"));
    }
    void answerAll(bool res)
    {
        const std::vector<QObject*> answered = std::move(owners);
        owners.clear();
        for (QObject* owner : answered)
            engine.OnSqlQueryComplete(owner, res, nullptr);
    }
};

bool keptRun(int kept)
{
    Bench bench;
    EndingCall call;
    bench.engine.onDBstatusChanged(dsNotConnected, QString());
    for (int id = 1; id <= kept / 2; ++id)
        call.endRow(bench.engine, id);
    if (bench.engine.pendingEndCount() != kept) {
        std::fprintf(stderr, "kept %d writes, not %d\n", bench.engine.pendingEndCount(), kept);
        return false;
    }
    bench.room = Room;
    const double t0 = threadMs();
    bench.engine.onDBstatusChanged(dsNormal, QStringLiteral("SEG"), QStringLiteral("bench"));
    const double t1 = threadMs();
    const int sent = int(bench.owners.size());
    bench.answerAll(false);
    const double t2 = threadMs();
    std::printf("kept %6d writes, %4d sent and failed again: reconnect %8.2f ms, failed answers %8.2f ms"
                " (kept now %d)\n",
                kept, sent, t1 - t0, t2 - t1, bench.engine.pendingEndCount());
    return bench.engine.pendingEndCount() == kept;
}

bool sentRun(int writes)
{
    Bench bench;
    EndingCall call;
    // Each call is one status write and one end, answered at once, as the
    // database thread would answer them between two calls.
    auto run = [&](int calls) {
        for (int id = 1; id <= calls; ++id) {
            call.endRow(bench.engine, id);
            bench.answerAll(true);
        }
    };
    run(writes / 20);
    // The median of five rounds: other work on the machine shows in single ones.
    std::vector<double> rounds;
    for (int round = 0; round < 5; ++round) {
        const double t0 = threadMs();
        run(writes / 2);
        rounds.push_back((threadMs() - t0) * 100000.0 / writes);
    }
    std::sort(rounds.begin(), rounds.end());
    std::printf("sent %d writes that succeeded, 5 rounds: %8.2f ms per 100 000 (median; %.2f to %.2f)"
                " (tracked rows left %d, kept %d)\n",
                writes, rounds[2], rounds.front(), rounds.back(), bench.engine.rowsTracked(),
                bench.engine.pendingEndCount());
    return bench.engine.rowsTracked() == 0 && bench.engine.pendingEndCount() == 0;
}

QList<int> numbers(const QString& text)
{
    QList<int> out;
    for (const QString& part : text.split(',', Qt::SkipEmptyParts))
        out << part.toInt();
    return out;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QList<int> kept{2000, 16000, 64000};
    int sent = 500000;
    const QStringList args = app.arguments();
    for (int i = 1; i < args.size(); i += 2) {
        if (args.at(i) == "--kept" && i + 1 < args.size())
            kept = numbers(args.at(i + 1));
        else if (args.at(i) == "--sent" && i + 1 < args.size())
            sent = args.at(i + 1).toInt();
        else {
            std::fprintf(stderr, "usage: row-writes-bench [--kept 2000,16000,64000] [--sent 500000]\n");
            return 2;
        }
    }
    bool ok = true;
    for (int n : kept)
        ok = keptRun(n) && ok;
    ok = sentRun(sent) && ok;
    return ok ? 0 : 1;
}
