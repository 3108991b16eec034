#pragma once
// The service's own check rounds: the proxies due for a check go through the checker's own tests
// (alive, type and POST through the judge, bot-net, HTTPS through the proxy, speed, ping) and the
// results into the store. A round starts only while the judge answers, and its results are kept
// only when the judge still answers at its end: a judge that is down marks no proxy down.

#include "checker/CheckerSites.h"

#include <QString>
#include <atomic>
#include <functional>

class TServiceStore;

struct TCheckRoundOptions {
    /// The test pages; the judges are replaced by JudgeUrl when it is given.
    TCheckerSites Sites;
    /// The judge the proxies are sent to: a base ("http://host:port", "/type.php" is added) or the
    /// judge's own URL. The proxies must be able to reach it.
    QString JudgeUrl;
    int Threads = 50;
    int TimeoutMs = 10000;      ///< read time-out of the ordinary requests
    int SpeedTimeoutMs = 30000; ///< read time-out of the speed download
    int RecheckMinutes = 15;
    int PruneAfterDays = 3;
    int UptimeWindowDays = 7;
    int BatchSize = 0; ///< most proxies in one round; 0: every one due
    /// Called on the round's thread after each proxy: checked so far, due in all, alive so far.
    std::function<void(int Done, int Total, int Alive)> Progress;
    /// Set by another thread: the running tests get two seconds, then the round ends; what was
    /// finished is kept.
    const std::atomic<bool> *Stop = nullptr;
};

struct TCheckRoundReport {
    bool JudgeHealthy = true;
    QString JudgeError; ///< why the judge was taken for down
    int Due = 0;
    int Checked = 0;
    int Alive = 0;
    int Pruned = 0;
    qint64 Started = 0; ///< seconds since 1970
    qint64 Ended = 0;
};

/// The judge's URL from a base or a full URL.
QString JudgeTestUrl(const QString &JudgeUrl);

/// True when the judge answers its address query; otherwise false with the reason in Error.
bool JudgeHealthy(const QString &JudgeUrl, QString *Error);

/// One round. Needs a QCoreApplication; runs an event loop of its own on the calling thread.
TCheckRoundReport RunCheckRound(TServiceStore &Store, const TCheckRoundOptions &Options);
