// The streak part of a proxy's score: time alive without a failed check (uptime_hours) earns up to
// one point, and the JSON lists show it beside the parts they always had.

#include "service/ServiceProxy.h"

#include <QJsonObject>
#include <gtest/gtest.h>
#include <optional>

namespace {

TEST(ServiceScore, StreakPointsGrowWithTheHoursAliveUpToADay) {
    struct TCase {
        std::optional<double> Hours;
        double Streak; ///< points of the part
        double Score;  ///< with 100 % uptime beside it and nothing else measured
    } cases[] = {
        {std::nullopt, 0, 2}, // never measured earns nothing
        {0, 0, 2},            // alive since this check
        {6, 0.25, 2.3},       // 2.25, kept to a tenth
        {24, 1, 3},
        {1000, 1, 3}, // a long run earns no more than a day
    };
    for (const TCase &c : cases) {
        SCOPED_TRACE(c.Hours ? *c.Hours : -1);
        TServiceProxy p;
        p.Uptime = 100;
        p.UptimeHours = c.Hours;
        EXPECT_DOUBLE_EQ(ScoreParts(p).Streak, c.Streak);
        EXPECT_DOUBLE_EQ(ComputeScore(p), c.Score);
        const QJsonObject parts = ServiceProxyListJson(p, 0).value("score_parts").toObject();
        EXPECT_DOUBLE_EQ(parts.value("streak").toDouble(-1), c.Streak);
    }
}

TEST(ServiceScore, TheBestProxyScoresTenAndEveryEarlierPartIsStillGiven) {
    TServiceProxy p;
    p.Address = QStringLiteral("10.0.0.1");
    p.Port = 80;
    p.Anonymity = TAnonymity::Elite;
    p.Https = p.Post = true;
    p.Speed = 500;
    p.Ping = 0;
    p.Uptime = 100;
    p.UptimeHours = 48;
    EXPECT_DOUBLE_EQ(ComputeScore(p), 10);
    const QJsonObject parts = ServiceProxyListJson(p, 0).value("score_parts").toObject();
    const struct {
        const char *Name;
        double Points;
    } want[] = {{"speed", 3}, {"ping", 2}, {"uptime", 2}, {"streak", 1}, {"type", 1}, {"https", 0.5}, {"post", 0.5}};
    EXPECT_EQ(parts.size(), qsizetype(std::size(want)));
    for (const auto &w : want)
        EXPECT_DOUBLE_EQ(parts.value(QLatin1String(w.Name)).toDouble(-1), w.Points) << w.Name;
}

} // namespace
