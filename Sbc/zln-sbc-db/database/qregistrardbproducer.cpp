#include "Sbc/zln-sbc-db/database/qregistrardbproducer.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "Sbc/utils/db/ext-database-utils/qfbrestorerequestext.h"
#include "Sbc/zln-sbc-db/database/cregistrardatabase.h"

namespace {
const char kBackupResource[] = ":/database/registrar.fbk";

QString maskedPassword(const QString& password)
{
    return password.isEmpty() ? QString() : QStringLiteral("*****");
}
} // namespace

QRegistrarDBProducer::QRegistrarDBProducer(const QString& host, const QString& filename, const QString& user,
                                           const QString& password, int logLevel, QObject* parent)
    : CRegistrarDBProducerBase(logLevel, parent),
      m_host(host),
      m_filename(filename),
      m_user(user),
      m_password(password)
{
    // The backup lives in this static library's resources: keep them linked.
    Q_INIT_RESOURCE(database);
}

QRegistrarDBProducer::~QRegistrarDBProducer()
{
    Stop();
}

QString QRegistrarDBProducer::restoreTargetFile() const
{
    return QFileInfo(m_filename).absoluteFilePath() + QStringLiteral(".restore");
}

void QRegistrarDBProducer::run()
{
    checkFileDB();
    createControlDB();
    execServingStatements();
    deleteControlDB();
    dropRestoreRequest();
}

void QRegistrarDBProducer::checkFileDB()
{
    const QFileInfo dbFile(m_filename);
    if (dbFile.exists())
        return;
    const QString dirPath = dbFile.absolutePath();
    QDir dir(dirPath);
    if (!dir.exists() && QDir().mkpath(dirPath))
        makeFBPermission(dirPath);

    const QString backup = QDir(dirPath).canonicalPath() + QStringLiteral("/registrar.fbk");
    bool written = false;
    {
        QFile resource{QString::fromLatin1(kBackupResource)};
        if (resource.open(QIODevice::ReadOnly)) {
            const QByteArray data = resource.readAll(); // uncompressed by the resource system
            QFile::remove(backup);
            QFile out(backup);
            written = !data.isEmpty() && out.open(QIODevice::WriteOnly) && out.write(data) == data.size();
            if (out.isOpen())
                out.close();
            written = written && out.error() == QFileDevice::NoError;
            if (!written)
                QFile::remove(backup);
        }
    }
    if (!written) {
        doLogSignal(0, QStringLiteral("Extract database backup from resourse to file [%1] - FAIL").arg(backup));
        return;
    }
    doLogSignal(0, QStringLiteral("Extract database backup from resourse to file [%1] - OK").arg(backup));

    // The restore writes a file of its own that becomes the database only
    // once gbak has ended well; a half-restored file is never opened.
    const QString target = restoreTargetFile();
    QFile::remove(target);
    QFBRestoreRequestExt* request = new QFBRestoreRequestExt(nullptr, m_host, target, m_user, m_password, backup);
    request->SetRemoveBKFile(true);
    connect(request, &QFBRestoreRequestExt::RequestFinished, this, &QRegistrarDBProducer::RestoreFinished);
    connect(request, &QFBRestoreRequestExt::doLogSignal, this, &QRegistrarDBProducer::doLogSignal);
    {
        QMutexLocker lock(&mRestoreLock);
        m_RestoreRequest = request;
    }
    if (request->StartRequest(RestoreStartTimeoutMs)) {
        doLogSignal(0, QStringLiteral("Start database restore empty from file [%1] - OK").arg(backup));
        return;
    }
    doLogSignal(0, QStringLiteral("Start database restore empty from file [%1] - FAIL").arg(backup));
    takeRestoreRequest();
    disconnect(request, nullptr, this, nullptr);
    delete request;
}

void QRegistrarDBProducer::makeFBPermission(const QString& dir)
{
    const struct passwd* pw = getpwnam("firebird");
    if (!pw)
        return;
    const uid_t uid = pw->pw_uid;
    const struct group* gr = getgrnam("firebird");
    if (!gr)
        return;
    const QByteArray path = QDir(dir).canonicalPath().toLatin1();
    if (path.isEmpty())
        return;
    if (chown(path.constData(), uid, gr->gr_gid) != 0)
        return; // silent: the restore reports what it cannot write
}

QFBRestoreRequestExt* QRegistrarDBProducer::takeRestoreRequest()
{
    QMutexLocker lock(&mRestoreLock);
    QFBRestoreRequestExt* request = m_RestoreRequest;
    m_RestoreRequest = nullptr;
    return request;
}

void QRegistrarDBProducer::RestoreFinished()
{
    QFBRestoreRequestExt* request = takeRestoreRequest();
    if (!request)
        return;
    const bool ok = request->exitStatus() == QProcess::NormalExit && request->exitCode() == 0;
    const QString line = QStringLiteral("Database restore from [%1] to [%2] - ")
                             .arg(request->getBackupFilename(), m_filename);
    const QString target = request->getRestoreTmpFilename();
    if (ok) {
        doLogSignal(0, line + QStringLiteral("OK"));
        if (!QFile::rename(target, m_filename)) {
            doLogSignal(0, QStringLiteral("Rename restored database [%1] to [%2] - FAIL").arg(target, m_filename));
            QFile::remove(target);
        }
    } else {
        doLogSignal(0, line + QStringLiteral("FAIL[%1]").arg(request->exitCode()));
        QFile::remove(target);
    }
    // The request belongs to the database thread; its destruction removes
    // the backup file.
    request->deleteLater();
}

void QRegistrarDBProducer::dropRestoreRequest()
{
    // On the database thread after its event loop: a restore still running
    // (or finished but not yet handled) is cut off, and its file removed.
    QFBRestoreRequestExt* request = takeRestoreRequest();
    if (!request)
        return;
    const QString target = request->getRestoreTmpFilename();
    disconnect(request, nullptr, this, nullptr);
    delete request;
    QFile::remove(target);
}

void QRegistrarDBProducer::createControlDB()
{
    CRegistrarDatabase* rdb = new CRegistrarDatabase(m_host, m_filename, m_user, m_password);
    doLogSignal(1, QStringLiteral("DB to open -> [host=%1,file=%2,user=%3,password=%4]")
                       .arg(m_host, m_filename, m_user, maskedPassword(m_password)));
    connect(rdb, &CRegistrarDatabase::logSignal, this, &QRegistrarDBProducer::doLogSignal);
    // The status is handled on the database thread, where the patch check
    // runs on the connection between two statements.
    connect(rdb, &CRegistrarDatabase::statusChanged, this, &QRegistrarDBProducer::doStatusChanged,
            Qt::DirectConnection);
    setConnectionObject(rdb);
    doStatusChanged();
    if (!rdb->open())
        doLogSignal(1, QStringLiteral("DB open error -> [%1]").arg(rdb->lastError().text()));
}

void QRegistrarDBProducer::deleteControlDB()
{
    CRegistrarDatabaseBase* rdb = connectionObject();
    if (!rdb)
        return;
    rdb->close();
    doStatusChanged();
    disconnect(rdb, nullptr, this, nullptr);
    setConnectionObject(nullptr);
    delete rdb;
}

void QRegistrarDBProducer::doStatusChanged()
{
    CRegistrarDatabaseBase* rdb = connectionObject();
    if (!rdb)
        return;
    const EDatabaseStatus status = rdb->getStatus();
    doLogSignal(1, QStringLiteral("DB Status changed -> [%1]").arg(databaseStatusText(status)));
    if (status == dsNormal) {
        rdb->Check4Patch();
        // A connection lost during the check has been reported already.
        if (rdb->getStatus() != status)
            return;
    }
    emit statusChangedSignal(status);
}
