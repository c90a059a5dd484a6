#ifndef SDBDATAANSWER_H
#define SDBDATAANSWER_H

#include <QList>
#include <QMetaType>
#include <QSqlRecord>
#include <QString>
#include <QStringList>
#include <QVariant>

// The rows of one SQL statement. Values and column names are handed out by
// pointer into the answer's own holders, so a pointer stays valid only until
// the next call on the same answer.
struct SDBDataAnswer
{
    explicit SDBDataAnswer(const QSqlRecord& record);
    ~SDBDataAnswer() = default;

    SDBDataAnswer(const SDBDataAnswer&) = delete;
    SDBDataAnswer& operator=(const SDBDataAnswer&) = delete;

    void append(const QList<QVariant>& row);
    int rowCount() const;
    int colCount() const;
    QVariant* data(int row, int col);
    // The column whose name equals `name` in upper case.
    QVariant* data(const QString& name, int row);
    QString* attribute(int col);

    QString str_tmp;
    QVariant var_tmp;
    QSqlRecord m_answer_record;
    QList<QList<QVariant>> m_answer_data;
    // The record's column names, read at the first lookup by name.
    QStringList m_column_names;
};

typedef SDBDataAnswer* PSDBDataAnswer;

Q_DECLARE_METATYPE(PSDBDataAnswer)

#endif // SDBDATAANSWER_H
