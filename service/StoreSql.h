#pragma once
// The statements both stores run word for word: the columns they read back and the list query.
// Named parameters (:cc, :limit, ...) are bound by each store in its own way.

namespace StoreSql {

inline constexpr const char *kColumns = "address, port, country_code, country_name, anonymity, https, post, speed, ping, "
                                 "uptime, uptime_hours, last_check, score, protocol, username, password";

inline constexpr const char *kSourceColumns = "url, every_minutes, format, etag, last_modified, next_fetch, last_fetch, "
                                       "last_success, last_error, failures, found";

// Every condition is switched off by its "any" value, so one statement serves every form.
inline constexpr const char *kQuerySql = R"sql(
SELECT address, port, country_code, country_name, anonymity, https, post, speed, ping,
       uptime, uptime_hours, last_check, score, protocol, username, password
FROM proxies
WHERE (:cc = '' OR country_code = :cc)
  AND (:https < 0 OR https = :https)
  AND (:post < 0 OR post = :post)
  AND (:speed <= 0 OR speed >= :speed)
  AND (:port <= 0 OR port = :port)
  AND (:ping <= 0 OR ping <= :ping)
  AND (:types = 0 OR (anonymity IS NOT NULL AND ((:types >> anonymity) & 1) = 1))
  AND (:uptime <= 0 OR uptime >= :uptime)
  AND (:protocol = '' OR protocol = :protocol)
  AND (:hours <= 0 OR uptime_hours >= :hours)
  AND (:since IS NULL OR last_check >= :since)
  AND (alive IS NULL OR alive = 1)
  AND (:fresh IS NULL OR last_success >= :fresh)
ORDER BY score DESC, address, port
LIMIT :limit
)sql";

// A list that names no protocol (plain "ip:port") leaves the one stored, which an earlier list named
// or a check found; named credentials replace the stored ones.
inline constexpr const char *kAddSql = R"sql(
INSERT INTO proxies (address, port, country_code, country_name, protocol, username, password, added)
VALUES (:address, :port, :code, :name, :protocol, :user, :password, :now)
ON CONFLICT (address, port) DO UPDATE SET country_code = excluded.country_code, country_name = excluded.country_name,
    protocol = CASE WHEN excluded.protocol = 'http' THEN proxies.protocol ELSE excluded.protocol END,
    username = CASE WHEN excluded.username = '' AND excluded.password = '' THEN proxies.username ELSE excluded.username END,
    password = CASE WHEN excluded.username = '' AND excluded.password = '' THEN proxies.password ELSE excluded.password END
)sql";

} // namespace StoreSql
