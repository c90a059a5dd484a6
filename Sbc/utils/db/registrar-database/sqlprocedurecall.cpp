#include "Sbc/utils/db/registrar-database/sqlprocedurecall.h"

namespace {

class Reader
{
public:
    explicit Reader(const QString& text) : mText(text) {}

    bool atEnd() const { return mPos >= mText.size(); }
    QChar peek() const { return atEnd() ? QChar() : mText.at(mPos); }
    void skipSpace()
    {
        while (!atEnd() && mText.at(mPos).isSpace())
            ++mPos;
    }
    // A keyword (case-insensitive) followed by a blank or the end.
    bool keyword(const char* word)
    {
        const QString w = QString::fromLatin1(word);
        if (mText.midRef(mPos, w.size()).compare(w, Qt::CaseInsensitive) != 0)
            return false;
        const int after = mPos + w.size();
        if (after < mText.size() && (mText.at(after).isLetterOrNumber() || mText.at(after) == QLatin1Char('_')))
            return false;
        mPos = after;
        return true;
    }
    bool symbol(char c)
    {
        if (peek() != QLatin1Char(c))
            return false;
        ++mPos;
        return true;
    }
    bool identifier(QString* name)
    {
        const int start = mPos;
        if (atEnd() || !isAsciiLetter(peek()))
            return false;
        while (!atEnd() && (isAsciiLetter(peek()) || isAsciiDigit(peek()) || peek() == QLatin1Char('_')
                            || peek() == QLatin1Char('$')))
            ++mPos;
        *name = mText.mid(start, mPos - start);
        return true;
    }
    bool literal(QVariant* value)
    {
        if (peek() == QLatin1Char('\''))
            return text(value);
        if (peek() == QLatin1Char('-') || isAsciiDigit(peek()))
            return integer(value);
        if (keyword("null")) {
            *value = QVariant();
            return true;
        }
        return false;
    }

private:
    static bool isAsciiLetter(QChar c)
    {
        return (c >= QLatin1Char('a') && c <= QLatin1Char('z')) || (c >= QLatin1Char('A') && c <= QLatin1Char('Z'));
    }
    static bool isAsciiDigit(QChar c) { return c >= QLatin1Char('0') && c <= QLatin1Char('9'); }

    bool text(QVariant* value)
    {
        QString out = QLatin1String(""); // '' is an empty text, not null
        ++mPos; // opening quote
        while (!atEnd()) {
            const QChar c = mText.at(mPos++);
            if (c != QLatin1Char('\'')) {
                out.append(c);
                continue;
            }
            if (peek() == QLatin1Char('\'')) {
                out.append(c);
                ++mPos;
                continue;
            }
            *value = out;
            return true;
        }
        return false; // unterminated
    }
    bool integer(QVariant* value)
    {
        const int start = mPos;
        if (peek() == QLatin1Char('-'))
            ++mPos;
        const int digits = mPos;
        while (!atEnd() && isAsciiDigit(peek()))
            ++mPos;
        if (mPos == digits)
            return false;
        // A number must end here: "1.5" or "1e3" are not integers.
        if (!atEnd() && (peek().isLetterOrNumber() || peek() == QLatin1Char('.') || peek() == QLatin1Char('_')))
            return false;
        bool ok = false;
        const qlonglong v = mText.midRef(start, mPos - start).toLongLong(&ok);
        if (!ok)
            return false;
        *value = v;
        return true;
    }

    const QString& mText;
    int mPos = 0;
};

} // namespace

bool splitProcedureCall(const QString& text, QString* shape, QVector<QVariant>* values,
                        const QVector<QVariant>* bound)
{
    int nextBound = 0;
    Reader r(text);
    QString name;
    r.skipSpace();
    if (!r.keyword("select"))
        return false;
    r.skipSpace();
    if (!r.symbol('*'))
        return false;
    r.skipSpace();
    if (!r.keyword("from"))
        return false;
    r.skipSpace();
    if (!r.identifier(&name))
        return false;
    r.skipSpace();
    QVector<QVariant> args;
    const bool parens = r.symbol('(');
    if (parens) {
        r.skipSpace();
        if (!r.symbol(')')) {
            for (;;) {
                QVariant v;
                r.skipSpace();
                if (bound && r.symbol('?')) {
                    if (nextBound >= bound->size())
                        return false;
                    v = bound->at(nextBound++);
                } else if (!r.literal(&v)) {
                    return false;
                }
                args.append(v);
                r.skipSpace();
                if (r.symbol(','))
                    continue;
                if (r.symbol(')'))
                    break;
                return false;
            }
        }
        r.skipSpace();
    }
    if (!r.atEnd() || (bound && nextBound != bound->size()))
        return false;
    QString s = QStringLiteral("select * from ") + name;
    if (parens) {
        s += QLatin1Char('(');
        for (int i = 0; i < args.size(); ++i)
            s += i ? QStringLiteral(",?") : QStringLiteral("?");
        s += QLatin1Char(')');
    }
    *shape = s;
    *values = args;
    return true;
}

bool SqlCallShapes::split(const QString& text, QString* shape, QVector<QVariant>* values,
                          const QVector<QVariant>* bound)
{
    if (bound && !bound->isEmpty()) {
        const auto it = mShapes.constFind(text);
        if (it != mShapes.constEnd() && it->placeholders == bound->size()) {
            *shape = it->text;
            *values = *bound;
            return true;
        }
    }
    if (!splitProcedureCall(text, shape, values, bound))
        return false;
    // As many arguments as bound values: every argument was a placeholder.
    if (bound && !bound->isEmpty() && values->size() == bound->size() && mShapes.size() < Capacity)
        mShapes.insert(text, Shape{*shape, bound->size()});
    return true;
}
