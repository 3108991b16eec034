#pragma once
// The work "serve" does besides answering requests: the list sources fetched on their schedules,
// and check rounds over the proxies due, each on a thread of its own, stopped with the server.

#include "service/ServiceChecker.h"
#include "service/SourceFetcher.h"

#include <QByteArray>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

class TCountryDatabase;
class TServiceStore;

struct TWorkerOptions {
    TSourceLimits Sources;
    TCheckRoundOptions Checks;
    bool Check = true; ///< run check rounds (off: only the sources are fetched)
    int TickMs = 1000; ///< how often due work is looked for
    /// Where the lines about the work go (one call per line, no line end); default: stderr.
    std::function<void(const QByteArray &)> Log;
};

class TServiceWorker {
public:
    /// Countries may be null (the proxies found then have no country).
    TServiceWorker(TServiceStore &Store, const TCountryDatabase *Countries, TWorkerOptions Options);
    ~TServiceWorker();
    TServiceWorker(const TServiceWorker &) = delete;
    TServiceWorker &operator=(const TServiceWorker &) = delete;

    void Start();
    /// Ends a running fetch at once and waits for the thread.
    void Stop();

private:
    void RunSources();
    void RunChecks();
    void Wait();
    void Log(const QByteArray &Line);

    TServiceStore &FStore;
    const TCountryDatabase *FCountries;
    TWorkerOptions FOptions;
    std::atomic<bool> FStop{false};
    std::mutex FLock;
    std::condition_variable FWake;
    std::thread FSources;
    std::thread FChecks;
};
