#ifndef FBPREPAREDSTATEMENTS_H
#define FBPREPAREDSTATEMENTS_H

#include <QHash>
#include <QSet>
#include <QSqlRecord>
#include <QString>
#include <QVariant>
#include <QVector>

#include <ibase.h>

#include "Sbc/utils/db/registrar-database/sdbdataanswer.h"

// Statements kept prepared on one Firebird attachment, run straight through
// the client library, each in a transaction of its own.
//
// The SQL driver prepares a statement anew for every execution (it cannot run
// a prepared statement again in a later transaction), which costs a round
// trip and the server's compile of the statement every time. A statement
// whose text repeats with other argument values is prepared here once, with
// '?' in place of its arguments, and then run with the values bound.
//
// Only statements that the driver has just run with success are kept, with
// the driver's description of their columns (`record`), and only when every
// column is of a type read here (texts, integers without scale, doubles);
// the answer is then the one the driver would give. A kept statement that
// fails for any reason is rolled back and dropped, and the caller runs it the
// driver's way, which reports the error in the driver's words.
//
// The attachment is shared with the driver: the kept statements must be
// released (clear()) before the driver closes it.
class CFbPreparedStatements
{
public:
    static const int MaxStatements = 64;
    // The longest a transaction waits for a row lock held by another one.
    static const int LockTimeoutSeconds = 5;

    CFbPreparedStatements() = default;
    ~CFbPreparedStatements();
    CFbPreparedStatements(const CFbPreparedStatements&) = delete;
    CFbPreparedStatements& operator=(const CFbPreparedStatements&) = delete;

    // Statements are kept for this attachment from now on (0: none).
    void attach(isc_db_handle db);
    // Releases every kept statement and forgets the attachment.
    void clear();

    bool isKept(const QString& shape) const { return mStatements.contains(shape); }
    int size() const { return mStatements.size(); }

    // Runs the kept statement `shape` with `values` bound in order, in a
    // transaction of its own, and hands back its rows (owned by the caller).
    // False when `shape` is not kept, a value does not fit its parameter, or
    // the statement failed; nothing stays changed in the database then. A
    // failure because a lock was not granted within LockTimeoutSeconds (or a
    // conflict with another transaction) also sets `lockError` (optional) to
    // the server's error text: such a statement is not to be run again.
    bool run(const QString& shape, const QVector<QVariant>& values, SDBDataAnswer** rows,
             QString* lockError = nullptr);

    // Prepares `shape` (with `paramCount` parameters) and keeps it with the
    // columns `record` that the driver reported for it. Does nothing when
    // the statement cannot be kept.
    void keep(const QString& shape, int paramCount, const QSqlRecord& record);
    // Prepares `shape` and keeps it with its columns described as the driver
    // describes them, before it has run: so that it runs with the lock
    // time-out from its first run on. False when it cannot be kept (one
    // with columns not read here is not tried again on this attachment).
    bool keepDescribed(const QString& shape, int paramCount);

private:
    struct Statement;

    // `unkeepable` (optional) is set when a column is of a type not read here.
    bool prepare(const QString& shape, int paramCount, const QSqlRecord* record, bool* unkeepable);
    bool startTransaction(isc_tr_handle* tr);
    static bool isLockFailure(const ISC_STATUS* status);
    static QString errorText(const ISC_STATUS* status);
    void endTransaction(isc_tr_handle* tr, bool commit);
    void release(Statement* st);
    bool bind(Statement* st, const QVector<QVariant>& values);
    bool readRow(const Statement* st, QList<QVariant>* row) const;

    isc_db_handle mDb = 0;
    QHash<QString, Statement*> mStatements;
    QSet<QString> mUnkept; // shapes that keepDescribed could not keep
};

#endif // FBPREPAREDSTATEMENTS_H
