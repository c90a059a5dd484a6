#ifndef SQLPROCEDURECALL_H
#define SQLPROCEDURECALL_H

#include <QHash>
#include <QString>
#include <QVariant>
#include <QVector>

// A selectable-procedure call written with literal arguments,
//   select * from NAME(1,'text',null,-5)
// split into the same statement with a '?' for every argument,
//   select * from NAME(?,?,?,?)
// and the argument values in order: integers as qlonglong, texts as QString
// (a doubled quote inside read as one), null as a null QVariant. With
// `bound`, an argument may also be a '?' placeholder, which takes the next
// bound value; every bound value must be used. Statements of any other form,
// and integers beyond 64 bits, are not split (false).
bool splitProcedureCall(const QString& text, QString* shape, QVector<QVariant>* values,
                        const QVector<QVariant>* bound = nullptr);

// splitProcedureCall for one connection's statements, remembering the shape
// of a text whose arguments are all '?' placeholders (the engine's calls):
// the same text with as many bound values is not read again. The answers are
// splitProcedureCall's. At most Capacity texts are remembered.
class SqlCallShapes
{
public:
    static const int Capacity = 64;

    bool split(const QString& text, QString* shape, QVector<QVariant>* values, const QVector<QVariant>* bound);
    int size() const { return mShapes.size(); }
    void clear() { mShapes.clear(); }

private:
    struct Shape
    {
        QString text;
        int placeholders;
    };
    QHash<QString, Shape> mShapes;
};

#endif // SQLPROCEDURECALL_H
