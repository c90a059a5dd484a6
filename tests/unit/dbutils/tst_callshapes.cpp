// The shapes of procedure calls remembered per connection: every answer is
// the one splitProcedureCall gives for the same text and values, the first
// time and when the shape comes from memory.
#include <QtTest>

#include "Sbc/utils/db/registrar-database/sqlprocedurecall.h"

using Values = QVector<QVariant>;
Q_DECLARE_METATYPE(Values)

class TestCallShapes : public QObject
{
    Q_OBJECT

    struct Split
    {
        bool ok = false;
        QString shape;
        Values values;
    };

    static Split plain(const QString& text, const Values* bound)
    {
        Split s;
        s.ok = splitProcedureCall(text, &s.shape, &s.values, bound);
        return s;
    }
    static Split cached(SqlCallShapes& shapes, const QString& text, const Values* bound)
    {
        Split s;
        s.ok = shapes.split(text, &s.shape, &s.values, bound);
        return s;
    }
    static void compare(const Split& got, const Split& want)
    {
        QCOMPARE(got.ok, want.ok);
        if (!want.ok)
            return;
        QCOMPARE(got.shape, want.shape);
        QCOMPARE(got.values.size(), want.values.size());
        for (int i = 0; i < want.values.size(); ++i) {
            QCOMPARE(got.values.at(i).isNull(), want.values.at(i).isNull());
            QCOMPARE(got.values.at(i).userType(), want.values.at(i).userType());
            QCOMPARE(got.values.at(i), want.values.at(i));
        }
    }

private slots:
    void sameAnswersAsTheSplit_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<Values>("first");
        QTest::addColumn<Values>("second");
        QTest::addColumn<bool>("remembered");
        const QVariant nullText(QVariant::String);
        QTest::newRow("engine call, other values")
            << "select * from PROC_SET_SESSION_STATUS(?,?,?,?)" << Values{1, 2, nullText, 4}
            << Values{7, QVariant(QVariant::Int), 3, QString("x'y")} << true;
        QTest::newRow("blanks and case") << "  SELECT *  FROM p ( ? , ? )  " << Values{QString("a"), 1}
                                         << Values{2, QString("b")} << true;
        QTest::newRow("one value short the second time") << "select * from P(?,?)" << Values{1, 2} << Values{1}
                                                         << true;
        QTest::newRow("one value too many the second time") << "select * from P(?,?)" << Values{1, 2}
                                                            << Values{1, 2, 3} << true;
        QTest::newRow("literal and placeholder: not remembered")
            << "select * from P(1,?)" << Values{2} << Values{3} << false;
        QTest::newRow("no bound values") << "select * from NOTIFY_SBC_RUN(0)" << Values{} << Values{} << false;
        QTest::newRow("not a call") << "select ? from rdb$database" << Values{1} << Values{2} << false;
        QTest::newRow("trailing text") << "select * from P(?) where 1=1" << Values{1} << Values{1} << false;
    }

    void sameAnswersAsTheSplit()
    {
        QFETCH(QString, text);
        QFETCH(Values, first);
        QFETCH(Values, second);
        QFETCH(bool, remembered);
        SqlCallShapes shapes;
        compare(cached(shapes, text, &first), plain(text, &first));
        QCOMPARE(shapes.size(), remembered ? 1 : 0);
        compare(cached(shapes, text, &second), plain(text, &second));
        compare(cached(shapes, text, &first), plain(text, &first));
        // Without bound values the text is read as it is.
        compare(cached(shapes, text, nullptr), plain(text, nullptr));
    }

    void capacityIsKept()
    {
        SqlCallShapes shapes;
        const Values one{1};
        for (int i = 0; i < SqlCallShapes::Capacity + 10; ++i) {
            const QString text = QStringLiteral("select * from P%1(?)").arg(i);
            compare(cached(shapes, text, &one), plain(text, &one));
        }
        QCOMPARE(shapes.size(), int(SqlCallShapes::Capacity));
        // Texts beyond it are still split, only not remembered.
        const QString last = QStringLiteral("select * from P%1(?)").arg(SqlCallShapes::Capacity + 9);
        compare(cached(shapes, last, &one), plain(last, &one));
        shapes.clear();
        QCOMPARE(shapes.size(), 0);
    }
};

QTEST_GUILESS_MAIN(TestCallShapes)
#include "tst_callshapes.moc"
