#ifndef CREGISTRARDATABASE_H
#define CREGISTRARDATABASE_H

#include <QMutex>
#include <QString>

#include "Sbc/utils/db/registrar-database/cregistrardatabasebase.h"

class QTPKTClientTransport;

// The signalling server's connection object. It does not know where the
// registrar database is: the database controller tells it over SBCP1. The
// object keeps a TPKT link to the controller on 127.0.0.1, logs in at once
// and then every 8000 ms, defines the connection from the first
// "DB_CONN_PKT" that carries database parameters, and opens it from its
// 3000 ms check timer, which also reconnects a lost link.
//
// Threads: the object, its link, both timers and every statement live on
// the database thread. New parameters that arrive while the connection is
// open are not applied at once: the object asks for the connection back
// (releaseRequested), the producer answers with releaseConnection() between
// two statements, and only then is the old connection replaced.
class CRegistrarDatabase : public CRegistrarDatabaseBase
{
    Q_OBJECT
public:
    static const int LoginIntervalMs = 8000;
    static const int LoginTimeoutMs = 10000;

    explicit CRegistrarDatabase(quint16 sbcp1Port, QObject* parent = nullptr);
    ~CRegistrarDatabase() override;

    void sendLoginSBCP1();
    int gen_SBCP1_reqID();

    // Defines (does not open) the connection; replaces an existing one.
    void connectDatabase(const QString& segmentName, const QString& host, const QString& filename,
                         const QString& user, const QString& password);
    void disconnectDatabase();
    // The segment of the defined connection; empty without one. Safe from
    // any thread.
    QString segmentName() const;
    // Which database is open: its host and file as handed over, and when it
    // was made. A restore makes the database anew (and hands its row ids
    // out again), so the same host and file after a restore give another
    // text. Runs a statement: on the database thread, while connected.
    QString databaseIdentity();

    // Extracts the backup of the empty database carried in the program next
    // to the database file.
    void StartGenerateEmpty();

    // Called in answer to releaseRequested(), between two statements: none
    // runs while the status is dsNotConnected.
    void releaseConnection();

    // Replaces the login period; for tests. Takes effect at the next start
    // of the login timer.
    void setLoginInterval(int loginMs) { mLoginIntervalMs = loginMs; }

signals:
    void releaseRequested();

public slots:
    void OnServerConnected();
    void OnServerDisconnected(bool ping_timeout);
    void OnServerDataReceived(const QByteArray& data);

protected:
    void timerEvent(QTimerEvent* event) override;
    void onCheckTimer() override;

private slots:
    void applyPendingConnection();

private:
    struct SParams
    {
        QString segmentName, host, filename, user, password;
        bool operator==(const SParams& o) const
        {
            return segmentName == o.segmentName && host == o.host && filename == o.filename && user == o.user
                && password == o.password;
        }
        bool operator!=(const SParams& o) const { return !(*this == o); }
    };

    void takeParams(const SParams& params);

    quint16 mSBC_P1_Port;
    int m_CheckSBC1Timer = 0;
    QTPKTClientTransport* m_SBCP1Client = nullptr;
    quint32 m_SBCP1_reqID = 0;
    int mLoginIntervalMs = LoginIntervalMs;

    SParams mParams;          // of the defined connection
    bool mHasParams = false;
    SParams mPendingParams;   // waiting for the connection to be released
    bool mReleasePending = false;

    mutable QMutex mSegmentLock;
    QString mSegmentName;
};

#endif // CREGISTRARDATABASE_H
