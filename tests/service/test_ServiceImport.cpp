// What "import" reads: JSON records with measured fields, and free list text through the
// catalogue's parser with countries from the country database.

#include "tests/support/QtPrinters.h"
#include "geoip/CountryDatabase.h"
#include "platform/SysUtils.h"
#include "service/ServiceImport.h"

#include <QBuffer>
#include <QJsonArray>
#include <QJsonDocument>
#include <gtest/gtest.h>

namespace {

// The first record names its address "address" and gives its check time as ISO-8601 text. The
// second names it "ip" and gives the time as epoch seconds. Both spellings must be read, and
// fields a record leaves out stay unmeasured instead of zero.
TEST(ImportJson, RecordsWithMeasuredFields) {
    const auto proxies = ParseImportJson(R"({"proxies": [
        {"address": "1.2.3.4", "port": 8080, "type": "Elite", "https": true, "post": false, "speed": 100,
         "ping": 0, "uptime": 100, "uptime_hours": 5, "last_check": "2024-01-02T03:04:05Z",
         "country_code": "de", "country": "Germany"},
        {"ip": "5.6.7.8", "port": 80, "last_check": 1700000000}
    ]})");
    ASSERT_EQ(proxies.size(), 2u);
    const TServiceProxy &a = proxies[0];
    EXPECT_EQ(a.Address, "1.2.3.4");
    EXPECT_EQ(a.Anonymity, TAnonymity::Elite);
    EXPECT_EQ(a.Https, true);
    EXPECT_EQ(a.Post, false);
    // The ISO time ends in Z, so it is read as UTC and stored as seconds since the epoch.
    EXPECT_EQ(a.LastCheck, 1704164645);
    // A lower-case country code is stored upper-case.
    EXPECT_EQ(a.CountryCode, "DE");
    // Post is false and earns nothing here. The streak part is 5/24 of a point, about 0.21, so the
    // sum is 8.708, which is kept to a tenth as 8.7.
    EXPECT_DOUBLE_EQ(a.Score, 8.7); // 3 + 2 + 2 + 5 / 24 + 1 + 0.5 = 8.71
    const TServiceProxy &b = proxies[1];
    EXPECT_EQ(b.Address, "5.6.7.8");
    // Speed is optional: a record without it has no speed at all, not a speed of zero.
    EXPECT_FALSE(b.Speed);
    EXPECT_EQ(b.Anonymity, TAnonymity::Unknown);
    // With nothing measured, no part of the score earns a point.
    EXPECT_DOUBLE_EQ(b.Score, 0);
}

// A bare top-level array is read as well as the object holding "proxies".
TEST(ImportJson, ProtocolAndCredentials) {
    const auto proxies = ParseImportJson(R"([
        {"address": "1.2.3.4", "port": 1080, "protocol": "socks5", "user": "me", "password": " p:w|d "},
        {"address": "5.6.7.8", "port": 80}])");
    ASSERT_EQ(proxies.size(), 2u);
    EXPECT_EQ(proxies[0].Protocol, ppSocks5);
    EXPECT_EQ(proxies[0].User, "me");
    // Leading and trailing spaces and the ':' and '|' separators must all survive the parse.
    EXPECT_EQ(proxies[0].Password, " p:w|d ") << "credentials are kept exactly";
    // A record without "protocol" is taken as http.
    EXPECT_EQ(proxies[1].Protocol, ppHttp);
    EXPECT_TRUE(proxies[1].User.isEmpty());
    // What list --json prints reads back the same.
    const QJsonObject printed = ServiceProxyJson(proxies[0]);
    EXPECT_EQ(printed.value("protocol").toString(), "socks5");
    // The printed object, wrapped in an array, must parse back equal to the whole original record.
    // So every field ServiceProxyJson writes has to be one ParseImportJson reads.
    const auto again = ParseImportJson(QJsonDocument(QJsonArray{printed}).toJson());
    EXPECT_EQ(again.at(0), proxies[0]);
    EXPECT_FALSE(ServiceProxyJson(proxies[1]).contains("user")) << "no credentials, no fields";
}

TEST(ImportJson, BadRecordsAreNamed) {
    // In order, these cover: text that is not JSON, an object without "proxies", a three-part
    // address, an octet over 255, port zero, a fractional port, a port given as a string, an
    // unknown type, uptime over 100, negative speed, https as a string, country codes with a space
    // or three letters, an unreadable time, an element that is not an object, an unknown protocol,
    // and a user that is not a string.
    const char *bad[] = {
        "not json",
        R"({"other": 1})",
        R"([{"address": "1.2.3", "port": 80}])",
        R"([{"address": "1.2.3.256", "port": 80}])",
        R"([{"address": "1.2.3.4", "port": 0}])",
        R"([{"address": "1.2.3.4", "port": 80.5}])",
        R"([{"address": "1.2.3.4", "port": "80"}])",
        R"([{"address": "1.2.3.4", "port": 80, "type": "sneaky"}])",
        R"([{"address": "1.2.3.4", "port": 80, "uptime": 101}])",
        R"([{"address": "1.2.3.4", "port": 80, "speed": -1}])",
        R"([{"address": "1.2.3.4", "port": 80, "https": "yes"}])",
        R"([{"address": "1.2.3.4", "port": 80, "country_code": "U S"}])",
        R"([{"address": "1.2.3.4", "port": 80, "country_code": "USA"}])",
        R"([{"address": "1.2.3.4", "port": 80, "last_check": "yesterday"}])",
        R"([{"address": "1.2.3.4", "port": 80}, 7])",
        R"([{"address": "1.2.3.4", "port": 80, "protocol": "socks"}])",
        R"([{"address": "1.2.3.4", "port": 80, "user": 7}])",
    };
    for (const char *json : bad)
        EXPECT_THROW(ParseImportJson(json), Exception) << json;
    // The second record's address is bad, and the message counts records from one.
    try {
        ParseImportJson(R"([{"address": "1.2.3.4", "port": 80}, {"address": "x", "port": 80}])");
    } catch (const Exception &e) {
        EXPECT_TRUE(e.Message().contains("record 2")) << e.Message().toStdString();
    }
}

TEST(ImportText, EveryPairWithItsCountry) {
    QByteArray text = "Proxies of the day:\r\n8.8.8.8:8080 fast\n1.1.1.1 3128\nsocks5://user:pw@9.9.9.9:80\n"
                      "8.8.8.8:8080 again\n300.1.1.1:80 is no address\n";
    QBuffer buffer(&text);
    ASSERT_TRUE(buffer.open(QIODevice::ReadOnly));
    const auto proxies = ParseImportText(buffer);
    ASSERT_EQ(proxies.size(), 3u);
    EXPECT_EQ(proxies[0].Address, "8.8.8.8");
    EXPECT_EQ(proxies[0].Port, 8080);
    EXPECT_EQ(proxies[1].Address, "1.1.1.1");
    EXPECT_EQ(proxies[1].Port, 3128);
    EXPECT_EQ(proxies[2].Address, "9.9.9.9");
    EXPECT_EQ(proxies[2].Port, 80);
    EXPECT_EQ(proxies[2].Protocol, ppSocks5);
    EXPECT_EQ(proxies[2].User, "user");
    EXPECT_EQ(proxies[2].Password, "pw");
    EXPECT_EQ(proxies[0].Protocol, ppHttp);

    // Each parsed proxy is checked against a database loaded here. Its code must equal the
    // upper-cased code found for its address, and its name must match exactly.
    TCountryDatabase db;
    db.LoadDatabase(QString());
    for (const TServiceProxy &p : proxies) {
        const TCountryInfo *info = db.FindCountryByIp(p.Address);
        ASSERT_NE(info, nullptr) << p.Address.toStdString();
        EXPECT_EQ(p.CountryCode, info->code.toUpper());
        EXPECT_EQ(p.CountryName, info->name);
        // A text list carries no measurements.
        EXPECT_FALSE(p.Speed);
    }
}

TEST(ImportJson, CountriesFromTheDatabaseUnlessGiven) {
    auto proxies = ParseImportJson(R"([{"address": "8.8.8.8", "port": 53},
                                       {"address": "8.8.4.4", "port": 53, "country_code": "ZZ", "country": "Test"}])");
    TCountryDatabase db;
    db.LoadDatabase(QString());
    // AssignCountries looks up only records that came without a country.
    AssignCountries(proxies, db);
    const TCountryInfo *info = db.FindCountryByIp(QStringLiteral("8.8.8.8"));
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(proxies[0].CountryCode, info->code.toUpper());
    EXPECT_EQ(proxies[0].CountryName, info->name);
    EXPECT_EQ(proxies[1].CountryCode, "ZZ");
}

} // namespace
