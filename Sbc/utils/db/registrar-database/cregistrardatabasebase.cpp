#include "Sbc/utils/db/registrar-database/cregistrardatabasebase.h"

#include <QResource>
#include <QSqlDriver>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QStringList>
#include <QTimerEvent>

#include "Sbc/utils/db/registrar-database/fbsignalguard.h"
#include "Sbc/utils/db/registrar-database/sqlprocedurecall.h"

const QString CRegistrarDatabaseBase::ConnectionName = QStringLiteral("RURU_DATABASE");

namespace {
const char kPatchOption[] = "DB_PATCH_RELEASE";
const char kProbeSql[] = "select 1 from rdb$database";
} // namespace

CRegistrarDatabaseBase::CRegistrarDatabaseBase(const QString& patchPrefix, QObject* parent)
    : QObject(parent), m_LastError(), mPatchPrefix(patchPrefix)
{
}

CRegistrarDatabaseBase::~CRegistrarDatabaseBase()
{
    if (m_CheckTimer)
        killTimer(m_CheckTimer);
    removeConnection();
}

void CRegistrarDatabaseBase::defineConnection(const QString& host, const QString& filename,
                                              const QString& user, const QString& password,
                                              const QString& segmentName)
{
    removeConnection();
    m_db = new CRegistrarDatabaseHolder;
    m_db->segmentName = segmentName;
    m_db->db = QSqlDatabase::addDatabase(QStringLiteral("QIBASE"), ConnectionName);
    m_db->db.setHostName(host);
    m_db->db.setDatabaseName(filename);
    m_db->db.setUserName(user);
    m_db->db.setPassword(password);
}

void CRegistrarDatabaseBase::removeConnection()
{
    if (!m_db)
        return;
    mPrepared.clear(); // the kept statements belong to the attachment
    m_db->db.close();
    delete m_db; // the last handle must be gone before the name is removed
    m_db = nullptr;
    QSqlDatabase::removeDatabase(ConnectionName);
}

QString CRegistrarDatabaseBase::connectionSegmentName() const
{
    return m_db ? m_db->segmentName : QString();
}

void CRegistrarDatabaseBase::startCheckTimer()
{
    if (!m_CheckTimer)
        m_CheckTimer = startTimer(CheckIntervalMs, Qt::CoarseTimer);
}

void CRegistrarDatabaseBase::timerEvent(QTimerEvent* event)
{
    if (event->timerId() == m_CheckTimer)
        onCheckTimer();
}

void CRegistrarDatabaseBase::onCheckTimer()
{
    if (getStatus() != dsNotConnected)
        return;
    if (!open())
        emit logSignal(1, QStringLiteral("DB open error -> [%1]").arg(lastError().text()));
}

void CRegistrarDatabaseBase::setStatus(EDatabaseStatus status)
{
    mStatus.status.store(status, std::memory_order_release);
    emit statusChanged();
}

bool CRegistrarDatabaseBase::open()
{
    if (!m_db)
        return false;
    if (m_db->db.isOpen())
        return true;
    m_db->db.setConnectOptions(QStringLiteral("ISC_DPB_LC_CTYPE=UTF-8"));
    bool ok = false;
    {
        // SIGTERM (and SIGINT where the program does not handle it) keeps its
        // default action once the client library has attached.
        CFbSignalGuard keepSignals;
        ok = m_db->db.open();
    }
    if (ok) {
        mPrepared.attach(attachment());
        setStatus(dsNormal);
    }
    return ok;
}

void CRegistrarDatabaseBase::close()
{
    mPrepared.clear();
    if (m_db)
        m_db->db.close();
    setStatus(dsNotConnected);
}

EDatabaseStatus CRegistrarDatabaseBase::getStatus() const
{
    return EDatabaseStatus(mStatus.status.load(std::memory_order_acquire));
}

QSqlError CRegistrarDatabaseBase::lastError() const
{
    if (!m_db)
        return QSqlError(QStringLiteral("Not defined"), QString(), QSqlError::UnknownError);
    return m_db->db.lastError();
}

isc_db_handle CRegistrarDatabaseBase::attachment() const
{
    // The driver hands out its attachment as an "isc_db_handle" (an unsigned int).
    QSqlDriver* driver = m_db ? m_db->db.driver() : nullptr;
    const QVariant handle = driver ? driver->handle() : QVariant();
    if (!handle.isValid() || handle.userType() != QMetaType::UInt)
        return 0;
    return *static_cast<const isc_db_handle*>(handle.constData());
}

QString CRegistrarDatabaseBase::lastQueryError() const
{
    return m_LastError.text();
}

void CRegistrarDatabaseBase::InitDatabaseStatus()
{
    setStatus(dsNotConnected);
}

QSqlQuery* CRegistrarDatabaseBase::executeProc(const QString& queryText, const QVector<QVariant>* params)
{
    if (!m_db)
        return nullptr;
    QSqlQuery* query = new QSqlQuery(m_db->db);
    query->setForwardOnly(true);
    bool ok;
    if (params) {
        ok = query->prepare(queryText);
        if (ok) {
            for (const QVariant& v : *params)
                query->addBindValue(v);
            ok = query->exec();
        }
    } else {
        ok = query->exec(queryText);
    }
    m_LastError = query->lastError();
    if (ok && m_LastError.type() == QSqlError::NoError)
        return query;
    delete query;
    return nullptr;
}

bool CRegistrarDatabaseBase::execute(const QString& queryText, const QVector<QVariant>* params)
{
    QSqlQuery* query = executeProc(queryText, params);
    delete query;
    return query != nullptr;
}

QSqlQuery* CRegistrarDatabaseBase::queryData(const QString& queryText)
{
    return executeProc(queryText, nullptr);
}

QHash<QString, QString> CRegistrarDatabaseBase::queryDataAsHash(const QString& queryText,
                                                                 const QVector<QVariant>* params)
{
    QHash<QString, QString> result;
    QSqlQuery* query = executeProc(queryText, params);
    if (!query)
        return result;
    if (query->next()) {
        const QSqlRecord rec = query->record();
        for (int c = 0; c < rec.count(); ++c)
            result.insert(rec.fieldName(c).toLower(), query->value(c).toString());
    }
    delete query;
    return result;
}

bool CRegistrarDatabaseBase::fetchRows(QSqlQuery* query, SDBDataAnswer** rows)
{
    SDBDataAnswer* answer = rows ? new SDBDataAnswer(query->record()) : nullptr;
    const int cols = query->record().count();
    while (query->next()) {
        if (!answer)
            continue;
        QList<QVariant> row;
        row.reserve(cols);
        for (int c = 0; c < cols; ++c)
            row.append(query->value(c));
        answer->append(row);
    }
    // Firebird reports errors inside a selectable procedure only here.
    if (query->lastError().isValid()) {
        m_LastError = query->lastError();
        delete answer;
        return false;
    }
    if (rows)
        *rows = answer;
    return true;
}

bool CRegistrarDatabaseBase::runStatement(const QString& text, const QVector<QVariant>* params,
                                          SDBDataAnswer** rows)
{
    if (rows)
        *rows = nullptr;
    if (!m_db)
        return false;
    if (getStatus() != dsNormal) {
        // Not ours while disconnected: the database thread may be opening it.
        m_LastError = QSqlError(QStringLiteral("Not connected"), QString(), QSqlError::ConnectionError);
        return false;
    }
    // A procedure call with literal or bound arguments runs kept when it can.
    QString shape;
    QVector<QVariant> values;
    const bool callForm = rows && mCallShapes.split(text, &shape, &values, params);
    if (callForm) {
        // Kept from its first run on where it can be: the driver's own
        // transactions wait for a row lock without end.
        if (!mPrepared.isKept(shape))
            mPrepared.keepDescribed(shape, values.size());
        QString lockError;
        if (mPrepared.run(shape, values, rows, &lockError))
            return true;
        if (!lockError.isEmpty()) {
            m_LastError = QSqlError(QString(), lockError, QSqlError::StatementError);
            return false;
        }
    }
    if (!m_db->db.transaction()) {
        m_LastError = m_db->db.lastError();
        afterFailure();
        return false;
    }
    QSqlQuery* query = executeProc(text, params);
    bool ok = query != nullptr;
    if (ok) {
        ok = fetchRows(query, rows);
        query->finish();
        delete query;
    }
    if (ok && !m_db->db.commit()) {
        m_LastError = m_db->db.lastError();
        if (rows) {
            delete *rows;
            *rows = nullptr;
        }
        ok = false;
    }
    if (!ok) {
        m_db->db.rollback();
        afterFailure();
    } else if (callForm && !mPrepared.isKept(shape)) {
        mPrepared.keep(shape, values.size(), (*rows)->m_answer_record);
    }
    return ok;
}

void CRegistrarDatabaseBase::afterFailure()
{
    // After a server restart the handle still reports itself open and every
    // statement fails. A probe tells a lost connection from a failed
    // statement; a lost one is closed so that the check timer reopens it.
    if (!m_db || getStatus() != dsNormal)
        return;
    bool alive = false;
    {
        QSqlQuery probe(m_db->db);
        probe.setForwardOnly(true);
        alive = probe.exec(QLatin1String(kProbeSql)) && probe.next();
    }
    if (alive)
        return;
    emit logSignal(1, QStringLiteral("DB connection lost -> [%1]").arg(m_LastError.text()));
    close();
}

void CRegistrarDatabaseBase::ExecuteSqlQuery(const QString& query, bool& res, PSDBDataAnswer& answer)
{
    executeSql(query, nullptr, res, answer);
}

void CRegistrarDatabaseBase::ExecuteSqlQuery(const QString& query, const QVector<QVariant>& params,
                                             bool& res, PSDBDataAnswer& answer)
{
    executeSql(query, &params, res, answer);
}

void CRegistrarDatabaseBase::executeSql(const QString& query, const QVector<QVariant>* params, bool& res,
                                        PSDBDataAnswer& answer)
{
    res = false;
    answer = nullptr;
    if (getStatus() != dsNormal)
        return;
    SDBDataAnswer* rows = nullptr;
    if (!runStatement(query, params, &rows)) {
        emit logSignal(0, QStringLiteral("Error getting option [%1]").arg(lastQueryError()));
        return;
    }
    answer = rows;
    res = true;
}

bool CRegistrarDatabaseBase::readOption(const QString& column, const QString& option, QVariant& value)
{
    // The column comes from a fixed list; the option name is a bound value.
    const QString sql = QStringLiteral("select %1 from db_options where option_name = ?").arg(column);
    const QVector<QVariant> params{option};
    SDBDataAnswer* rows = nullptr;
    if (!runStatement(sql, &params, &rows)) {
        emit logSignal(0, QStringLiteral("Error getting option [%1]").arg(lastQueryError()));
        return false;
    }
    bool found = false;
    for (int r = 0; r < rows->rowCount() && !found; ++r) {
        const QVariant* v = rows->data(column, r);
        if (v && !v->isNull()) {
            value = *v;
            found = true;
        }
    }
    delete rows;
    return found;
}

bool CRegistrarDatabaseBase::GetOptionByName(const QString& option, int& value)
{
    QVariant v;
    if (!readOption(QStringLiteral("INT_VALUE"), option, v))
        return false;
    value = v.toInt();
    return true;
}

bool CRegistrarDatabaseBase::GetOptionByName(const QString& option, QString& value)
{
    QVariant v;
    if (!readOption(QStringLiteral("STR_VALUE"), option, v))
        return false;
    value = v.toString();
    return true;
}

bool CRegistrarDatabaseBase::GetOptionByName(const QString& option, QDateTime& value)
{
    QVariant v;
    if (!readOption(QStringLiteral("DATE_VALUE"), option, v))
        return false;
    value = v.toDateTime();
    return true;
}

void CRegistrarDatabaseBase::SetOptionByName(const QString& option, const QDateTime& value)
{
    const QVector<QVariant> params{value.isValid() ? QVariant(value) : QVariant(QVariant::DateTime), option};
    if (!runStatement(QStringLiteral("update db_options set date_value = ? where option_name = ?"), &params,
                      nullptr))
        emit logSignal(0, QStringLiteral("Error setting option [%1]").arg(lastQueryError()));
}

void CRegistrarDatabaseBase::onSaveDBOptions(const QString& op_name, const QString& op_val,
                                             const QString& op_type)
{
    QString column;
    if (op_type == QLatin1String("int"))
        column = QStringLiteral("int_value");
    else if (op_type == QLatin1String("string"))
        column = QStringLiteral("str_value");
    else if (op_type == QLatin1String("date"))
        column = QStringLiteral("date_value");
    else if (op_type == QLatin1String("float"))
        column = QStringLiteral("float_value");
    emit logSignal(4, QStringLiteral("START set database options"));
    if (column.isEmpty())
        return; // an unknown type names no column: the update cannot run
    const QVector<QVariant> params{op_val, op_name};
    if (!runStatement(QStringLiteral("update db_options set %1 = ? where option_name = ?").arg(column), &params,
                      nullptr))
        return;
    emit logSignal(4, QStringLiteral("STOP set database options"));
    emit DBOptionsChange(op_name, op_val, op_type);
}

int CRegistrarDatabaseBase::getPatchVersion()
{
    int version = 0;
    if (!GetOptionByName(QLatin1String(kPatchOption), version))
        return 2;
    return version;
}

void CRegistrarDatabaseBase::Check4Patch()
{
    QVector<QResource*> patches;
    for (int n = 2;; ++n) {
        QResource* res =
            new QResource(QStringLiteral("%1patch%2.sql").arg(mPatchPrefix).arg(n, 8, 10, QLatin1Char('0')));
        if (!res->isValid()) {
            delete res;
            break;
        }
        patches.append(res);
    }
    const int target = patches.isEmpty() ? 1 : patches.size() + 1;
    int current = getPatchVersion();
    if (current < 1)
        current = 1;
    if (current < target) {
        emit logSignal(0, QStringLiteral("Info: try patch database [from %1 to %2]").arg(current).arg(target));
        makePatchs(patches, current - 1, false);
    } else if (current == target) {
        emit logSignal(1, QStringLiteral("Info: Database patch is correct [%1]").arg(current));
    } else {
        emit logSignal(0,
                       QStringLiteral("Info: Database patch is incorrect [%1, required %2]").arg(current).arg(target));
    }
    qDeleteAll(patches);
}

void CRegistrarDatabaseBase::makePatchs(const QVector<QResource*>& patches, int start_at_pos,
                                        bool skip_dboptions_update)
{
    for (int pos = qMax(0, start_at_pos); pos < patches.size(); ++pos) {
        QResource* patch = patches.at(pos);
        const int patchNo = pos + 2;
        const bool compressed = patch->compressionAlgorithm() != QResource::NoCompression;
        emit logSignal(0, QStringLiteral("Start patch %1 [size=%2, compressed=%3]->")
                              .arg(patchNo)
                              .arg(patch->size())
                              .arg(compressed ? QStringLiteral("yes") : QStringLiteral("no")));
        if (!makePatch(patch, patchNo, skip_dboptions_update)) {
            emit logSignal(0, QStringLiteral("Error while making patch %1 - exit incomplete").arg(patchNo));
            return;
        }
        emit logSignal(0, QStringLiteral("Patch %1 successfully applied").arg(patchNo));
    }
}

bool CRegistrarDatabaseBase::makePatch(QResource* patch, int patchNo, bool skip_dboptions_update)
{
    const QString text = QString::fromUtf8(patch->uncompressedData());
    QStringList parts = text.split(QLatin1Char('^'));
    for (int i = parts.size() - 1; i >= 1; --i) {
        if (parts.at(i).trimmed().isEmpty())
            parts.removeAt(i);
    }
    emit logSignal(0, QStringLiteral("Found %1 sql requests").arg(parts.size()));
    int failedPart = 0;
    for (int i = 0; i < parts.size(); ++i) {
        const int no = i + 1;
        emit logSignal(0, QStringLiteral("Run sql request %1:").arg(no));
        if (!makePatchStep(parts.at(i))) {
            emit logSignal(0, QStringLiteral("Sql request %1 - failed [patch %2 - interrupted]").arg(no).arg(patchNo));
            failedPart = no;
            break;
        }
        emit logSignal(0, QStringLiteral("Sql request %1 - completed").arg(no));
    }
    const bool complete = failedPart == 0;
    if (skip_dboptions_update)
        return complete;

    QString sql;
    QVector<QVariant> params;
    if (complete) {
        sql = QStringLiteral("update or insert into db_options (OPTION_NAME, INT_VALUE, DATE_VALUE,DESCRIPTION) "
                             "values ('DB_PATCH_RELEASE',?,'NOW',?)");
        params = {patchNo, QStringLiteral("Successfully patched with %1 changes").arg(parts.size())};
    } else {
        sql = QStringLiteral("update or insert into db_options (OPTION_NAME, DATE_VALUE,DESCRIPTION) "
                             "values ('DB_PATCH_RELEASE','NOW',?)");
        params = {QStringLiteral("Patch %1 failed on %2 change").arg(patchNo).arg(failedPart)};
    }
    if (!runStatement(sql, &params, nullptr)) {
        emit logSignal(0, QStringLiteral("Error setting DB_OPTIONS [%1]").arg(lastQueryError()));
        return false;
    }
    return complete;
}

bool CRegistrarDatabaseBase::makePatchStep(const QString& sqlStep)
{
    emit logSignal(0, QStringLiteral("sql:\n%1").arg(sqlStep));
    if (!runStatement(sqlStep, nullptr, nullptr)) {
        emit logSignal(0, QStringLiteral("Error while patch step [%1]").arg(lastQueryError()));
        return false;
    }
    return true;
}
