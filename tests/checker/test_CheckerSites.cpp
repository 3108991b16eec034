/*
 * Tests how the checker's site lists are built: the defaults, whose judge URLs come from the
 * RELAYVANE_JUDGE and RELAYVANE_SERVICE environment variables, and a JSON sites file that replaces
 * them. A loaded file is registered on a TKvProxyTest to show that its lists reach the scheduler.
 * Malformed files must throw an EConvertError naming the reason, and a missing file throws
 * EInOutError.
 */
#include "checker/CheckerSites.h"
#include "checker/Marlo.Common.ProxyTest.h"
#include "tests/support/QtPrinters.h"
#include "tests/support/TestSupport.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

TEST(CheckerSites, DefaultsHaveTheirCountsAndKinds) {
    // The variables exist only around the DefaultCheckerSites call, so later tests see no leftover
    // judges. The expected list shows RELAYVANE_JUDGE getting "/type.php" appended, while
    // RELAYVANE_SERVICE, which ends in a slash, gets "engine/type.php".
    qputenv("RELAYVANE_SERVICE", "http://127.0.0.1:1111/");
    qputenv("RELAYVANE_JUDGE", "http://127.0.0.1:2222");
    const TCheckerSites s = DefaultCheckerSites();
    qunsetenv("RELAYVANE_SERVICE");
    qunsetenv("RELAYVANE_JUDGE");
    EXPECT_EQ(s.Judges, QStringList({"http://127.0.0.1:2222/type.php", "http://127.0.0.1:1111/engine/type.php"}));
    ASSERT_EQ(s.Http.size(), 12);
    QSet<QString> distinct;
    for (const auto &p : s.Http) {
        EXPECT_TRUE(p.Url.startsWith("http://")) << p.Url.toStdString();
        EXPECT_FALSE(p.Keyword.isEmpty());
        distinct << p.Url;
    }
    // Twelve entries but seven distinct URLs, because five of them appear twice.
    EXPECT_EQ(distinct.size(), 7);
    EXPECT_EQ(s.Http.mid(7), s.Http.mid(2, 5)); // the last five a second time
    EXPECT_EQ(s.Speed, QStringList({s.Http[0].Url, s.Http[1].Url}));
    ASSERT_EQ(s.Https.size(), 5);
    for (const auto &p : s.Https) {
        EXPECT_TRUE(p.Url.startsWith("https://"));
        // The client takes only URLs with a path.
        EXPECT_TRUE(p.Url.mid(8).contains('/'));
    }
}

TEST(CheckerSites, FileReplacesTheSitesAndBadFilesSayWhy) {
    QTemporaryDir dir;
    const QString good = dir.filePath("sites.json");
    testsupport::WriteFile(good, R"({"judges": ["http://127.0.0.1:9/type.php"],
        "http": [{"url": "http://127.0.0.1:9/a", "keyword": "A"}], "speed": [],
        "https": [{"url": "https://127.0.0.1:9/b", "keyword": "B"}]})");
    const TCheckerSites s = LoadCheckerSites(good);
    EXPECT_EQ(s.Judges, QStringList({"http://127.0.0.1:9/type.php"}));
    EXPECT_EQ(s.Http, QList<TCheckerSite>({{"http://127.0.0.1:9/a", "A"}}));
    EXPECT_TRUE(s.Speed.isEmpty());
    TKvProxyTest test;
    RegisterCheckerSites(test, s);
    EXPECT_EQ(test.TypeList(), s.Judges);
    ASSERT_EQ(test.HttpsList().Count(), 1);
    EXPECT_EQ(test.HttpsList().Items(0)->Name(), "B");

    // Each bad file is paired with a fragment of the expected message. The second file lacks the
    // "https" key entirely, and the last has an http entry without a keyword.
    const std::pair<const char *, const char *> bad[] = {
        {"not json", "not a JSON object"},
        {R"({"judges": [], "http": [], "speed": []})", "\"https\" must be a list"},
        {R"({"judges": [1], "http": [], "speed": [], "https": []})", "\"judges\" must be a list of URLs"},
        {R"({"judges": [], "http": [{"url": "x"}], "speed": [], "https": []})", "\"http\" must be a list"},
    };
    // The same path is rewritten for each case. ADD_FAILURE fires only when loading did not throw,
    // and contains() lets the message carry more than the fragment.
    for (const auto &[text, why] : bad) {
        testsupport::WriteFile(good, text);
        try {
            LoadCheckerSites(good);
            ADD_FAILURE() << text;
        } catch (const EConvertError &e) {
            EXPECT_TRUE(e.Message().contains(QLatin1String(why))) << e.Message().toStdString();
        }
    }
    EXPECT_THROW(LoadCheckerSites(dir.filePath("missing.json")), EInOutError);
}
