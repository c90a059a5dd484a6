#ifndef CSIPMEDIAENGINE_H
#define CSIPMEDIAENGINE_H

#include <list>
#include <vector>

#include <QHash>
#include <QPair>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QVariant>
#include <QVector>

#include "Sbc/utils/db/registrar-database/edatabasestatus.h"
#include "Sbc/utils/db/registrar-database/sdbdataanswer.h"
#include "Sbc/zln-sbc-server/sip/csipmediaengine-sbc/casyncdbsqltask.h"
#include "Terminal/Server/protocols/ed137/wg67sdpgrsinfo.h"

class CPJSIP_AUTH_Session;
class CPJSIP_REG_Session;
class CPJSIP_INV_Session;
class CPJSIP_EP_Wrapper;
class CSIPSBCP2MediaController;
class CSBC_ROUTE_Plan;

// The session control engine. It brings the SIP endpoint up from the
// registrar database when the database first reports "connected" (SIP log
// level, start notice, transports, media servers) and turns the endpoint's
// session events into stored-procedure calls whose answers decide the
// sessions: admission, credentials, granted expiry and route plans. Every
// value that comes from SIP reaches the database as a bound parameter.
// Main thread only.
class CSIPMediaEngine : public QObject
{
    Q_OBJECT
public:
    // Realm of a challenge when the database names none.
    static const char* const DefaultRealm;

    // Session ends, and the status writes that go before them, that the
    // database could not take yet (not connected, queue full, or the
    // statement failed) are kept, oldest first, and sent again once it takes
    // statements; beyond this many the oldest is dropped. They belong to the
    // database they were made for: when another database connects (handed
    // over elsewhere, or restored, which hands the same row ids out again)
    // they are dropped, not sent to it.
    static const int MaxPendingEnds = 65536;
    // A session end or a status write whose statement fails is sent at most
    // this many times.
    static const int MaxEndAttempts = 10;

    explicit CSIPMediaEngine(QObject* parent = nullptr);
    ~CSIPMediaEngine() override;

    void Start();
    // Stop notice to the database (while connected), then the endpoint's shutdown.
    void ShutDownEndPoints();
    bool IsShutDown();
    void RenewStatuses();
    void ClearSignallingPoints();

    // The program's log level (its low three bits): lines above it are
    // dropped by the program, so the engine and its endpoint do not build
    // them. Left alone, every line is built and emitted.
    void setLogLevel(int level);
    bool logs(int level) const { return (level & 7) <= (mLogLevel & 7); }
    // Bound of the presence subscriptions of one source address (0: none),
    // given to the endpoint when it is created.
    void setMaxSubscriptionsPerSource(int max);

    CPJSIP_EP_Wrapper* endpoint() const { return mEPWrapper; }
    CSIPSBCP2MediaController* mediaController() const { return mMediaController; }
    bool isDBConnected() const { return mDBConnected; }
    int pendingTaskCount() const { return mTasks.size(); }
    int pendingEndCount() const { return mPendingEnds.size(); }
    // Rows with status writes on their way or kept, or with kept writes.
    int rowsTracked() const { return mRows.size(); }

    // The statement with its values written in: integers in decimal, texts
    // as SQL literals with their quotes doubled, null for null values. Only
    // for the log; the statement itself carries the values bound.
    static QString fillStatement(const QString& statement, const QVector<QVariant>& values);
    // The answer's first-row values and the route plan built from an answer
    // (the rules of the columns read).
    static void doBuilRoutePlan(CSBC_ROUTE_Plan& plan, PSDBDataAnswer answer);
    // "<sip:...>" for a URI text; empty stays empty.
    static QString uriAttr(const QString& uri);

signals:
    void logSignal(int level, const QString& msg);
    void CallExecuteSqlQuery(const QString& query, const QVector<QVariant>& params, bool& res,
                             PSDBDataAnswer& answer);
    bool CallExecuteSqlQueryAnync(QObject* owner, const QString& query, const QVector<QVariant>& params);
    // A statement whose request can still be refused (the first request of
    // a session): the database may refuse it while it does not keep up.
    bool CallQueueRefusableSqlQuery(QObject* owner, const QString& query, const QVector<QVariant>& params);

public slots:
    void DoLogFromEp(int level, const QString& msg);
    // `database` names the database that is connected (as handed over, with
    // its creation time); kept session ends go only to the one they were
    // made for.
    void onDBstatusChanged(EDatabaseStatus status, const QString& segmentName, const QString& database = QString());
    void OnSqlQueryComplete(QObject* owner, bool res, PSDBDataAnswer answer);
    // A refusable statement the database did not run in time: its request
    // is refused as one the queue did not take.
    void OnSqlQueryRefused(QObject* owner);
    void OnSessionStatus(CPJSIP_INV_Session* ssn, unsigned char rc);
    void OnChangeMedia(CPJSIP_INV_Session* ssn, const WG67SDPGRSInfo& info);
    void OnDTMFInfo(CPJSIP_INV_Session* ssn, const QString& signal, const QString& duration);
    void OnAddressStatus(const QString&, const QString&, const QString&, const QString&, const QString&,
                         const QString&);
    bool OnRegisterSessionStatus(CPJSIP_REG_Session* ssn);
    bool OnDeleteSession(CPJSIP_REG_Session* ssn);
    bool OnStatusSession(CPJSIP_AUTH_Session* ssn, bool auth, bool func, bool expire);

private:
    void doStartEndponts(const QString& segmentName);
    bool StartSignallingPoint(int level);
    void startTransports(const QString& segmentName, bool& queryOk);
    void startMediaResources(const QString& segmentName);
    void informDB(int mode);
    bool runSync(const QString& statement, const QVector<QVariant>& values, PSDBDataAnswer& answer);
    // Writes the statuses flagged (held back for the call's next status,
    // see mHeldStatus); false when it cannot be queued.
    bool writeStatus(CPJSIP_AUTH_Session* ssn, bool auth, bool func, bool expire, bool asksRoute);
    // Queues the status write-back held back for a session, if any; kept
    // ahead of the row's end when the database does not take it.
    void flushHeldStatus();
    // A call whose route cannot be asked for: it is refused at once (the
    // endpoint answers it), and the status it wrote (`status`, empty when
    // sent) goes ahead of its row's end.
    void routeNotAsked(CPJSIP_AUTH_Session* ssn, const QVector<QVariant>& status, const char* why);

    bool ProcessNewRegisterSession(CPJSIP_REG_Session* ssn);
    bool ProcessReNewRegisterSession(CPJSIP_REG_Session* ssn);
    bool ProcessNewInviteSession(CPJSIP_REG_Session* ssn);
    // The callee and caller values of a call's new-session statements.
    static QVector<QVariant> inviteValues(CPJSIP_REG_Session* ssn);
    // Queues the new-session statement with the sender's values and `more`.
    // The first request of a session may be refused while the database does
    // not keep up; the admission of an authenticated one, which follows an
    // admitted first request, may not.
    bool queueNewSession(const QString& statement, CPJSIP_REG_Session* ssn, const QVector<QVariant>& more);
    bool queueRequest(const QString& statement, const QVector<QVariant>& values, CPJSIP_AUTH_Session* ssn,
                      EAsyncDBSqlTaskType type, bool refusable = false);
    CAsyncDBSqlTask* queueTask(const QString& statement, const QVector<QVariant>& values, CPJSIP_AUTH_Session* ssn,
                               EAsyncDBSqlTaskType type, bool refusable = false);
    // The registrations a new-session answer ended as replaced (its
    // REPLACED_ID values) leave the endpoint too.
    void endReplacedBindings(PSDBDataAnswer answer);
    // Ends a session's row `id` as the session ended (its release status,
    // type and description in `cause`): a call's row first gets the function
    // status the call ended in (`endFStatus`, -1 for a session that is no
    // call) when it holds another (`rowFStatus`, -1 when unknown), then its
    // end. Both go now, or are kept in that order until the database takes
    // them.
    void endRow(qint64 id, int rowFStatus, int endFStatus, const QVector<QVariant>& cause);
    // A row's end or status write: its values (the row's id first), how
    // often it has been sent, the database the row is in, and the order in
    // which the engine made it.
    struct RowWrite
    {
        qint64 id = -1;
        QVector<QVariant> values;
        int attempts = 0;
        QString database;
        bool statusWrite = false; // a status write, which goes before the row's end
        quint64 made = 0;
    };
    using KeptWrites = std::list<RowWrite>;
    // What the engine holds of one row: its status writes on their way or
    // kept, where its kept writes of either kind stand in mPendingEnds (in
    // queue order, which is the order they were made in), and for each
    // status value the newest status write (by `made`) that was sent with it.
    struct RowState
    {
        int statusWrites = 0;
        std::vector<KeptWrites::iterator> kept;
        quint64 sentWith[3] = {0, 0, 0};
    };
    using RowKey = QPair<QString, qint64>;
    static RowKey rowKey(const RowWrite& write) { return {write.database, write.id}; }
    RowWrite newRowWrite(const QVector<QVariant>& values, bool statusWrite);
    // Ends a session's row (its id, release status, type and description):
    // sent now, or kept until the database takes it.
    void endSession(const QVector<QVariant>& values);
    // A row's status write made now: sent, or false when the database does
    // not take it now; kept until the database takes it.
    bool sendStatusWrite(const QVector<QVariant>& values);
    void keepStatusWrite(const QVector<QVariant>& values);
    // Queues a row write; false when the database does not take it now.
    bool sendRowWrite(const RowWrite& write);
    // Keeps a row write to be sent again, ahead of the kept writes of its
    // row made after it (a write that failed again), else behind every
    // kept write.
    void keepRowWrite(const RowWrite& write);
    // Takes the oldest kept write off; `goesOn`: it has been sent.
    void takeOldestKept(bool goesOn);
    // A status write that has gone for good (its statement succeeded, or it
    // was dropped).
    void statusWriteGone(const RowKey& key);
    void releaseRow(QHash<RowKey, RowState>::iterator row);
    // A kept status write leaves out each value that a status write of its
    // row made after it was sent with already: that one has stood, or runs
    // again after this one. False when no value is left to write.
    bool leaveOutSuperseded(RowWrite& write) const;
    // Beyond MaxPendingEnds the oldest kept writes are dropped.
    void dropOldestKept();
    // Sends the kept session ends and status writes, oldest first, while the
    // queue takes them.
    void sendPendingEnds();
    // The answer of a row's end or status write: one that failed is kept to
    // be sent again, up to MaxEndAttempts times.
    void rowWriteAnswered(const CAsyncDBSqlTask* task, bool res);
    void detachedAnswer(const CAsyncDBSqlTask* task, bool res, PSDBDataAnswer answer);
    quint64 getTaskNumber() { return mBDReqGenerator++; }

    void DBTaskComplete(CPJSIP_AUTH_Session* ssn, bool res, PSDBDataAnswer answer, EAsyncDBSqlTaskType type);
    // Applies the answer of a session's admission (its first or its
    // authenticated request) to the session, and lets the registrations the
    // admission replaced go.
    void applyAdmissionAnswer(CPJSIP_AUTH_Session* ssn, PSDBDataAnswer answer);
    void PrintDBAnswer(const QString& header, PSDBDataAnswer answer, quint64 number);

    bool mDBConnected = false;
    int mLogLevel = 7;
    int mMaxSubscriptionsPerSource;
    CPJSIP_EP_Wrapper* mEPWrapper = nullptr;
    CSIPSBCP2MediaController* mMediaController = nullptr;
    quint64 mBDReqGenerator = 0;
    // Queued tasks by owner pointer; a task lives until its completion.
    QHash<QObject*, CAsyncDBSqlTask*> mTasks;
    // The database connected now (or last): what kept ends are tied to.
    QString mDatabase;
    // Row writes the database has not taken yet, oldest first; each row's
    // writes in the order they were made. A list: a write kept again goes
    // in among them, and its row holds where each of its writes stands.
    KeptWrites mPendingEnds;
    quint64 mRowWritesMade = 0;
    QHash<RowKey, RowState> mRows;
    // A call's admission is written back together with the function status
    // that follows it in the same turn: the admission's values are held
    // until the next statement, or the end of the turn (the timer).
    QVector<QVariant> mHeldStatus;
    QTimer mHeldStatusTimer;
};

#endif // CSIPMEDIAENGINE_H
