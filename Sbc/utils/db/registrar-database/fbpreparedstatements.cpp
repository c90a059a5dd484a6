#include "Sbc/utils/db/registrar-database/fbpreparedstatements.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include <QLibrary>
#include <QSqlField>
#include <QStringList>

namespace {

const unsigned short kDialect = 3;
const short kUtf8CharSet = 4;   // the connection's character set
const short kOctetsCharSet = 1; // bytes, not text
const int kStatusSize = 20;
// Columns described at the prepare of a statement kept before its first run;
// a statement with more is described again.
const int kDescribedColumns = 16;

// The client library's calls, looked up at run time in the library that the
// SQL driver has loaded already, so that nothing of it is linked in.
struct FbClient
{
    decltype(&isc_start_transaction) startTransaction = nullptr;
    decltype(&isc_commit_transaction) commit = nullptr;
    decltype(&isc_rollback_transaction) rollback = nullptr;
    decltype(&isc_dsql_allocate_statement) allocate = nullptr;
    decltype(&isc_dsql_prepare) prepare = nullptr;
    decltype(&isc_dsql_describe_bind) describeBind = nullptr;
    decltype(&isc_dsql_describe) describe = nullptr; // optional: statements kept before their first run
    decltype(&isc_dsql_execute) execute = nullptr;
    decltype(&isc_dsql_fetch) fetch = nullptr;
    decltype(&isc_dsql_free_statement) freeStatement = nullptr;
    decltype(&fb_interpret) interpret = nullptr; // optional: error texts

    bool isComplete() const
    {
        return startTransaction && commit && rollback && allocate && prepare && describeBind && execute && fetch
               && freeStatement;
    }
};

template <typename F>
void resolve(QLibrary& lib, const char* name, F* fn)
{
    *fn = reinterpret_cast<F>(lib.resolve(name));
}

const FbClient& fbClient()
{
    static const FbClient api = [] {
        FbClient a;
        QLibrary lib(QStringLiteral("fbclient"), 2);
        if (!lib.load()) {
            lib.setFileName(QStringLiteral("fbclient"));
            if (!lib.load())
                return a;
        }
        resolve(lib, "isc_start_transaction", &a.startTransaction);
        resolve(lib, "isc_commit_transaction", &a.commit);
        resolve(lib, "isc_rollback_transaction", &a.rollback);
        resolve(lib, "isc_dsql_allocate_statement", &a.allocate);
        resolve(lib, "isc_dsql_prepare", &a.prepare);
        resolve(lib, "isc_dsql_describe_bind", &a.describeBind);
        resolve(lib, "isc_dsql_describe", &a.describe);
        resolve(lib, "isc_dsql_execute", &a.execute);
        resolve(lib, "isc_dsql_fetch", &a.fetch);
        resolve(lib, "isc_dsql_free_statement", &a.freeStatement);
        resolve(lib, "fb_interpret", &a.interpret);
        return a; // the library stays loaded
    }();
    return api;
}

bool failed(const ISC_STATUS* status)
{
    return status[0] == 1 && status[1] != 0;
}

XSQLDA* newDescriptor(int count)
{
    const int n = count > 0 ? count : 1;
    auto* da = static_cast<XSQLDA*>(std::calloc(1, XSQLDA_LENGTH(n)));
    if (da) {
        da->version = SQLDA_VERSION1;
        da->sqln = short(n);
    }
    return da;
}

// The type a column is handed out as, as the driver does it; Invalid for the
// types not read here.
QVariant::Type columnType(const XSQLVAR& v)
{
    switch (v.sqltype & ~1) {
    case SQL_VARYING:
        return v.sqlsubtype == kOctetsCharSet ? QVariant::Invalid : QVariant::String;
    case SQL_SHORT:
    case SQL_LONG:
        return v.sqlscale == 0 ? QVariant::Int : QVariant::Invalid;
    case SQL_INT64:
        return v.sqlscale == 0 ? QVariant::LongLong : QVariant::Invalid;
    case SQL_DOUBLE:
        return QVariant::Double;
    default:
        return QVariant::Invalid;
    }
}

bool isIntegerParameter(const XSQLVAR& v)
{
    const int t = v.sqltype & ~1;
    return (t == SQL_SHORT || t == SQL_LONG || t == SQL_INT64) && v.sqlscale == 0;
}

bool isInteger(const QVariant& value)
{
    switch (value.userType()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
        return true;
    case QMetaType::ULongLong:
        return value.toULongLong() <= quint64(std::numeric_limits<qint64>::max());
    default:
        return false;
    }
}

bool isTextParameter(const XSQLVAR& v)
{
    const int t = v.sqltype & ~1;
    return t == SQL_VARYING || t == SQL_TEXT;
}

template <typename T>
T readAs(const char* data)
{
    T v;
    std::memcpy(&v, data, sizeof(T));
    return v;
}

} // namespace

struct CFbPreparedStatements::Statement
{
    isc_stmt_handle handle = 0;
    XSQLDA* in = nullptr;  // the parameters, bound anew for every run
    XSQLDA* out = nullptr; // the columns, pointing into `columnData`
    QSqlRecord record;
    std::vector<XSQLVAR> parameters; // as the server described them
    std::vector<std::vector<char>> columnData;
    std::vector<short> columnNull;
    // What the parameters point to during one run.
    std::vector<ISC_INT64> intValues;
    std::vector<QByteArray> textValues;
    std::vector<short> parameterNull;
};

CFbPreparedStatements::~CFbPreparedStatements()
{
    clear();
}

void CFbPreparedStatements::attach(isc_db_handle db)
{
    clear();
    if (fbClient().isComplete())
        mDb = db;
}

void CFbPreparedStatements::clear()
{
    for (Statement* st : qAsConst(mStatements)) {
        release(st);
        delete st;
    }
    mStatements.clear();
    mUnkept.clear();
    mDb = 0;
}

void CFbPreparedStatements::release(Statement* st)
{
    if (st->handle) {
        ISC_STATUS status[kStatusSize];
        fbClient().freeStatement(status, &st->handle, DSQL_drop);
        st->handle = 0;
    }
    std::free(st->in);
    std::free(st->out);
    st->in = nullptr;
    st->out = nullptr;
}

bool CFbPreparedStatements::startTransaction(isc_tr_handle* tr)
{
    ISC_STATUS status[kStatusSize];
    *tr = 0;
    // The driver's defaults (read-write, concurrency, waiting for locks),
    // but a lock is waited for at most LockTimeoutSeconds.
    static const char tpb[] = {isc_tpb_version3,
                               isc_tpb_write,
                               isc_tpb_concurrency,
                               isc_tpb_wait,
                               isc_tpb_lock_timeout,
                               4,
                               char(LockTimeoutSeconds & 0xFF),
                               char((LockTimeoutSeconds >> 8) & 0xFF),
                               0,
                               0};
    fbClient().startTransaction(status, tr, 1, &mDb, short(sizeof(tpb)), tpb);
    return !failed(status);
}

bool CFbPreparedStatements::isLockFailure(const ISC_STATUS* status)
{
    if (!failed(status))
        return false;
    // The primary code and the ones after it: a lock time-out comes with
    // "deadlock" or "lock conflict" ahead of the time-out itself.
    for (int i = 0; i + 1 < kStatusSize && status[i] != isc_arg_end;) {
        if (status[i] == isc_arg_gds) {
            switch (status[i + 1]) {
            case isc_lock_timeout:
            case isc_lock_conflict:
            case isc_deadlock:
            case isc_update_conflict:
                return true;
            default:
                break;
            }
        }
        i += status[i] == isc_arg_cstring ? 3 : 2;
    }
    return false;
}

void CFbPreparedStatements::endTransaction(isc_tr_handle* tr, bool commit)
{
    ISC_STATUS status[kStatusSize];
    if (commit) {
        fbClient().commit(status, tr);
        if (!failed(status))
            return;
    }
    fbClient().rollback(status, tr);
}

void CFbPreparedStatements::keep(const QString& shape, int paramCount, const QSqlRecord& record)
{
    prepare(shape, paramCount, &record, nullptr);
}

bool CFbPreparedStatements::keepDescribed(const QString& shape, int paramCount)
{
    bool unkeepable = false;
    if (prepare(shape, paramCount, nullptr, &unkeepable))
        return true;
    // Columns not read here: not tried again on this attachment (a bounded
    // set: beyond it, tried again).
    if (unkeepable && mUnkept.size() < MaxStatements * 4)
        mUnkept.insert(shape);
    return false;
}

// The column as the driver describes it in the record of its answers.
static QSqlField describedField(const XSQLVAR& v, QVariant::Type type)
{
    QSqlField f(QString::fromLatin1(v.aliasname, v.aliasname_length).simplified(), type,
                QString::fromLatin1(v.relname, v.relname_length));
    f.setLength(v.sqllen);
    f.setPrecision(qAbs(int(v.sqlscale)));
    f.setRequiredStatus((v.sqltype & 1) == 0 ? QSqlField::Required : QSqlField::Optional);
    f.setSqlType(v.sqltype);
    return f;
}

bool CFbPreparedStatements::prepare(const QString& shape, int paramCount, const QSqlRecord* record,
                                    bool* unkeepable)
{
    if (!mDb || mStatements.contains(shape) || mStatements.size() >= MaxStatements || paramCount < 0
        || mUnkept.contains(shape))
        return false;
    if (!record && !fbClient().describe)
        return false;
    const QByteArray sql = shape.toUtf8();
    if (sql.size() > 0xFFFF)
        return false;
    isc_tr_handle tr = 0;
    if (!startTransaction(&tr))
        return false;
    auto* st = new Statement;
    if (record)
        st->record = *record;
    st->out = newDescriptor(record ? record->count() : kDescribedColumns);
    st->in = newDescriptor(paramCount);
    ISC_STATUS status[kStatusSize];
    bool ok = st->in && st->out;
    if (ok) {
        fbClient().allocate(status, &mDb, &st->handle);
        ok = !failed(status);
    }
    if (ok) {
        fbClient().prepare(status, &tr, &st->handle, static_cast<unsigned short>(sql.size()), sql.constData(),
                         kDialect, st->out);
        ok = !failed(status);
    }
    if (ok && !record && st->out->sqld > st->out->sqln) {
        // More columns than guessed: described again into a larger descriptor.
        const int cols = st->out->sqld;
        std::free(st->out);
        st->out = newDescriptor(cols);
        ok = st->out != nullptr;
        if (ok) {
            fbClient().describe(status, &st->handle, SQLDA_VERSION1, st->out);
            ok = !failed(status);
        }
    }
    if (ok)
        ok = (!record || st->out->sqld == record->count()) && st->out->sqld <= st->out->sqln;
    if (ok) {
        fbClient().describeBind(status, &st->handle, SQLDA_VERSION1, st->in);
        ok = !failed(status) && st->in->sqld == paramCount && st->in->sqld <= st->in->sqln;
    }
    endTransaction(&tr, true);
    const int cols = ok ? st->out->sqld : 0;
    st->columnData.resize(cols);
    st->columnNull.assign(cols, 0);
    for (int c = 0; ok && c < cols; ++c) {
        XSQLVAR& v = st->out->sqlvar[c];
        const QVariant::Type type = columnType(v);
        if (record) {
            // The driver's own reading of the column must agree.
            ok = type != QVariant::Invalid && record->field(c).type() == type;
        } else {
            ok = type != QVariant::Invalid;
            if (ok)
                st->record.append(describedField(v, type));
            else if (unkeepable)
                *unkeepable = true;
        }
        st->columnData[c].assign(size_t(v.sqllen) + sizeof(short), 0);
        v.sqldata = st->columnData[c].data();
        v.sqlind = &st->columnNull[c];
    }
    if (!ok) {
        release(st);
        delete st;
        return false;
    }
    st->parameters.assign(st->in->sqlvar, st->in->sqlvar + st->in->sqld);
    mStatements.insert(shape, st);
    return true;
}

bool CFbPreparedStatements::bind(Statement* st, const QVector<QVariant>& values)
{
    const int n = st->in->sqld;
    if (values.size() != n)
        return false;
    st->intValues.assign(n, 0);
    st->textValues.assign(n, QByteArray());
    st->parameterNull.assign(n, 0);
    for (int i = 0; i < n; ++i) {
        XSQLVAR& v = st->in->sqlvar[i];
        v = st->parameters[i];
        const QVariant& value = values.at(i);
        v.sqlind = &st->parameterNull[i];
        if (value.isNull()) {
            st->textValues[i] = QByteArray(int(v.sqllen) + int(sizeof(short)), '\0');
            v.sqltype |= 1;
            v.sqldata = st->textValues[i].data();
            st->parameterNull[i] = -1;
        } else if (isInteger(value) && isIntegerParameter(v)) {
            st->intValues[i] = value.toLongLong();
            v.sqltype = SQL_INT64 | 1;
            v.sqlscale = 0;
            v.sqllen = sizeof(ISC_INT64);
            v.sqldata = reinterpret_cast<ISC_SCHAR*>(&st->intValues[i]);
        } else if (value.userType() == QMetaType::QString && isTextParameter(v)) {
            st->textValues[i] = value.toString().toUtf8();
            if (st->textValues[i].size() > 0x7FFF)
                return false;
            v.sqltype = SQL_TEXT | 1;
            v.sqlsubtype = kUtf8CharSet;
            v.sqllen = short(st->textValues[i].size());
            v.sqldata = st->textValues[i].data();
        } else {
            return false; // the driver's way converts it
        }
    }
    return true;
}

bool CFbPreparedStatements::readRow(const Statement* st, QList<QVariant>* row) const
{
    const int cols = st->out->sqld;
    row->reserve(cols);
    for (int c = 0; c < cols; ++c) {
        const XSQLVAR& v = st->out->sqlvar[c];
        if ((v.sqltype & 1) && *v.sqlind == -1) {
            row->append(QVariant()); // the driver's null, whatever the type
            continue;
        }
        switch (v.sqltype & ~1) {
        case SQL_VARYING: {
            const short len = readAs<short>(v.sqldata);
            if (len < 0 || len > v.sqllen)
                return false;
            row->append(QString::fromUtf8(v.sqldata + sizeof(short), len));
            break;
        }
        case SQL_SHORT:
            row->append(int(readAs<short>(v.sqldata)));
            break;
        case SQL_LONG:
            row->append(int(readAs<ISC_LONG>(v.sqldata)));
            break;
        case SQL_INT64:
            row->append(qlonglong(readAs<ISC_INT64>(v.sqldata)));
            break;
        case SQL_DOUBLE:
            row->append(readAs<double>(v.sqldata));
            break;
        default:
            return false;
        }
    }
    return true;
}

QString CFbPreparedStatements::errorText(const ISC_STATUS* status)
{
    QStringList lines;
    if (fbClient().interpret) {
        const ISC_STATUS* p = status;
        char buffer[512];
        while (lines.size() < 8 && fbClient().interpret(buffer, sizeof(buffer), &p) > 0)
            lines << QString::fromUtf8(buffer);
    }
    if (lines.isEmpty())
        lines << QStringLiteral("lock conflict, error code %1").arg(qlonglong(status[1]));
    return lines.join(QLatin1Char(' '));
}

bool CFbPreparedStatements::run(const QString& shape, const QVector<QVariant>& values, SDBDataAnswer** rows,
                                QString* lockError)
{
    Statement* st = mStatements.value(shape);
    if (!st || !mDb || !bind(st, values))
        return false;
    isc_tr_handle tr = 0;
    bool ok = startTransaction(&tr);
    ISC_STATUS status[kStatusSize] = {};
    SDBDataAnswer* answer = nullptr;
    if (ok) {
        fbClient().execute(status, &tr, &st->handle, SQLDA_VERSION1, st->in->sqld ? st->in : nullptr);
        ok = !failed(status);
    }
    if (ok) {
        answer = new SDBDataAnswer(st->record);
        for (;;) {
            const ISC_STATUS rc = fbClient().fetch(status, &st->handle, SQLDA_VERSION1, st->out);
            if (rc == 100)
                break;
            QList<QVariant> row;
            if (rc != 0 || failed(status) || !readRow(st, &row)) {
                ok = false; // errors inside a procedure show up here
                break;
            }
            answer->append(row);
        }
        ISC_STATUS closeStatus[kStatusSize];
        fbClient().freeStatement(closeStatus, &st->handle, DSQL_close);
        ok = ok && !failed(closeStatus);
    }
    if (ok) {
        fbClient().commit(status, &tr);
        ok = !failed(status);
    }
    if (ok) {
        *rows = answer;
        return true;
    }
    delete answer;
    // A lock not granted in time is the statement's failure: it is not run
    // again the driver's way, where it would wait on the same lock without end.
    if (lockError && isLockFailure(status))
        *lockError = errorText(status);
    if (tr) {
        ISC_STATUS rollbackStatus[kStatusSize];
        fbClient().rollback(rollbackStatus, &tr);
    }
    // A statement that failed is prepared anew the next time it is kept.
    mStatements.remove(shape);
    release(st);
    delete st;
    return false;
}
