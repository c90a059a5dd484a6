#ifndef CREGISTRARDATABASEBASE_H
#define CREGISTRARDATABASEBASE_H

#include <atomic>

#include <QDateTime>
#include <QHash>
#include <QObject>
#include <QSqlDatabase>
#include <QSqlError>
#include <QString>
#include <QVariant>
#include <QVector>

#include "Sbc/utils/db/ext-database-utils/dbstatistic.h"
#include "Sbc/utils/db/registrar-database/fbpreparedstatements.h"
#include "Sbc/utils/db/registrar-database/edatabasestatus.h"
#include "Sbc/utils/db/registrar-database/sdbdataanswer.h"
#include "Sbc/utils/db/registrar-database/sqlprocedurecall.h"

class QResource;
class QSqlQuery;

// The connection handle and the segment it belongs to.
struct CRegistrarDatabaseHolder
{
    QSqlDatabase db;
    QString segmentName;
};

// Connection status of the registrar database and the header statistics
// (filled by nothing in this system). The status is written on the database
// thread and may be read from any thread, so it is atomic.
struct SDatabaseStatus
{
    SDatabaseStatus() : status(dsNotConnected)
    {
        statistic.RegenerationRequired = 0;
        statistic.LastBackupDate = 0;
    }
    std::atomic<int> status;
    DB_Statistic statistic;
};

// The connection object of the registrar database, shared by the programs
// that open it: one "QIBASE" connection named "RURU_DATABASE", statements in
// a transaction of their own with bound values, named options of db_options
// and the numbered patch scripts carried as resources.
//
// Procedure calls written with literal arguments (the engine's statements)
// are kept prepared once the driver has run them (CFbPreparedStatements):
// the same answers and errors, each still in a transaction of its own, but
// without a new prepare per call.
//
// Threads: the object lives on the database thread, which opens the
// connection and runs every statement on it (statements run only while the
// status is dsNormal). A statement that finds the connection lost closes it
// (status dsNotConnected), and the check timer opens it again. The status is
// atomic so that other threads may read it.
class CRegistrarDatabaseBase : public QObject
{
    Q_OBJECT
public:
    static const QString ConnectionName;
    static const int CheckIntervalMs = 3000;

    // `patchPrefix` is the resource directory of the patch scripts, for
    // example ":/database/patches/".
    CRegistrarDatabaseBase(const QString& patchPrefix, QObject* parent = nullptr);
    ~CRegistrarDatabaseBase() override;

    bool open();
    void close();
    EDatabaseStatus getStatus() const;
    QSqlError lastError() const;
    QString lastQueryError() const;
    void InitDatabaseStatus();

    // A query run with the values bound in order to its '?' placeholders
    // (none when `params` is null). The caller owns the query; null on failure.
    QSqlQuery* executeProc(const QString& queryText, const QVector<QVariant>* params);
    bool execute(const QString& queryText, const QVector<QVariant>* params);

    // Runs one statement in a transaction of its own and hands back its rows.
    // An error while the rows are fetched is a failure like any other: the
    // transaction is rolled back and `res` is false. `answer` belongs to the
    // caller.
    void ExecuteSqlQuery(const QString& query, bool& res, PSDBDataAnswer& answer);
    void ExecuteSqlQuery(const QString& query, const QVector<QVariant>& params, bool& res,
                         PSDBDataAnswer& answer);

    QSqlQuery* queryData(const QString& queryText);
    QHash<QString, QString> queryDataAsHash(const QString& queryText, const QVector<QVariant>* params);

    bool GetOptionByName(const QString& option, int& value);
    bool GetOptionByName(const QString& option, QString& value);
    bool GetOptionByName(const QString& option, QDateTime& value);
    void SetOptionByName(const QString& option, const QDateTime& value);

    int getPatchVersion();
    void Check4Patch();
    void makePatchs(const QVector<QResource*>& patches, int start_at_pos, bool skip_dboptions_update);
    bool makePatch(QResource* patch, int patchNo, bool skip_dboptions_update);
    bool makePatchStep(const QString& sqlStep);

    const QString& patchPrefix() const { return mPatchPrefix; }

public slots:
    void onSaveDBOptions(const QString& op_name, const QString& op_val, const QString& op_type);

signals:
    void logSignal(int level, const QString& msg);
    void statusChanged();
    void DBOptionsChange(const QString& op_name, const QString& op_val, const QString& op_type);

protected:
    // Sets up the connection handle (not opened). Replaces an existing one.
    void defineConnection(const QString& host, const QString& filename, const QString& user,
                          const QString& password, const QString& segmentName = QString());
    // Closes and removes the connection handle; the status is not touched.
    void removeConnection();
    bool hasConnection() const { return m_db != nullptr; }
    QString connectionSegmentName() const;

    void startCheckTimer();
    void timerEvent(QTimerEvent* event) override;
    // One tick of the check timer: reopens while not connected.
    virtual void onCheckTimer();

    void setStatus(EDatabaseStatus status);

private:
    // One statement in a transaction of its own. `rows` (optional) receives
    // the answer on success. Returns false, rolled back, on any failure; the
    // error is in m_LastError.
    bool runStatement(const QString& text, const QVector<QVariant>* params, SDBDataAnswer** rows);
    void executeSql(const QString& query, const QVector<QVariant>* params, bool& res, PSDBDataAnswer& answer);
    bool fetchRows(QSqlQuery* query, SDBDataAnswer** rows);
    void afterFailure();
    isc_db_handle attachment() const;
    bool readOption(const QString& column, const QString& option, QVariant& value);

    SDatabaseStatus mStatus;
    CRegistrarDatabaseHolder* m_db = nullptr;
    QSqlError m_LastError;
    int m_CheckTimer = 0;
    QString mPatchPrefix;
    CFbPreparedStatements mPrepared;
    SqlCallShapes mCallShapes;
};

#endif // CREGISTRARDATABASEBASE_H
