#include "Sbc/utils/db/registrar-database/sdbdataanswer.h"

SDBDataAnswer::SDBDataAnswer(const QSqlRecord& record) : m_answer_record(record) {}

void SDBDataAnswer::append(const QList<QVariant>& row)
{
    m_answer_data.append(row);
}

int SDBDataAnswer::rowCount() const
{
    return m_answer_data.size();
}

int SDBDataAnswer::colCount() const
{
    return m_answer_record.count();
}

QVariant* SDBDataAnswer::data(int row, int col)
{
    if (row < 0 || col < 0 || row >= rowCount() || col >= m_answer_data.at(row).size())
        return nullptr;
    var_tmp = m_answer_data.at(row).at(col);
    return &var_tmp;
}

QVariant* SDBDataAnswer::data(const QString& name, int row)
{
    // The record hands out a copy of a whole field for each name read from
    // it: the names are read once, at the first lookup.
    if (m_column_names.size() != m_answer_record.count()) {
        m_column_names.clear();
        for (int c = 0; c < m_answer_record.count(); ++c)
            m_column_names.append(m_answer_record.fieldName(c));
    }
    const int c = m_column_names.indexOf(name.toUpper());
    return c < 0 ? nullptr : data(row, c);
}

QString* SDBDataAnswer::attribute(int col)
{
    if (col < 0 || col >= colCount())
        return nullptr;
    str_tmp = m_answer_record.fieldName(col);
    return &str_tmp;
}
