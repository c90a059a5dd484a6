#ifndef QREGISTRARDBPRODUCER_H
#define QREGISTRARDBPRODUCER_H

#include <QMutex>
#include <QString>

#include "Sbc/utils/db/registrar-database/cregistrardbproducerbase.h"

class QFBRestoreRequestExt;
class CRegistrarDatabase;

// The database thread of the database controller. Its body restores the
// empty registrar database from the backup carried in the program when the
// database file is missing, creates the connection object and runs an event
// loop for it (the connection's reopen timer and the restore process).
//
// logSignal and statusChangedSignal are emitted on the database thread (the
// status and the patch check are handled there) and, for the restore, on the
// main thread: receivers connect with automatic (or queued) connections.
// Stop() ends the thread through its event loop, so the thread body closes
// the connection; a thread held longer than Stop()'s wait is left to do so
// once the client library returns.
class QRegistrarDBProducer : public CRegistrarDBProducerBase
{
    Q_OBJECT
public:
    static const int RestoreStartTimeoutMs = 1000;

    QRegistrarDBProducer(const QString& host, const QString& filename, const QString& user,
                         const QString& password, int logLevel, QObject* parent = nullptr);
    // Stops the thread first when it still runs. The thread must end within
    // Stop()'s wait: an owner whose Stop() returned false leaves the
    // producer undeleted.
    ~QRegistrarDBProducer() override;

    // The file a restore writes before it is renamed to the database file.
    QString restoreTargetFile() const;

signals:
    void statusChangedSignal(EDatabaseStatus status);

public slots:
    void doStatusChanged();
    void RestoreFinished();

protected:
    void run() override;

private:
    void checkFileDB();
    static void makeFBPermission(const QString& dir);
    void createControlDB();
    void deleteControlDB();
    void dropRestoreRequest();
    // The running restore request, handed over to the caller.
    QFBRestoreRequestExt* takeRestoreRequest();

    QString m_host;
    QString m_filename;
    QString m_user;
    QString m_password;
    QMutex mRestoreLock;
    QFBRestoreRequestExt* m_RestoreRequest = nullptr;
};

#endif // QREGISTRARDBPRODUCER_H
