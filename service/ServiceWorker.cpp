/*
 * Runs the background work on two threads: one fetches due list sources, the other runs check
 * rounds, and each loops until the stop flag is set, sleeping a tick between passes. Stop sets the
 * flag under the lock that the sleep waits on, wakes both threads and joins them. The flag's
 * address also goes into the fetch and round options, so work already running can end early. Each
 * event is logged as one line with a UTC time in front.
 */
#include "service/ServiceWorker.h"

#include "service/ServiceStore.h"

#include <QDateTime>
#include <cstdio>

namespace {

// Escapes quote and backslash and turns control bytes into spaces, so a value can never break a
// log line; other UTF-8 bytes pass through unchanged.
QByteArray Quoted(const QString &Text) {
    QByteArray out = "\"";
    for (char c : Text.toUtf8()) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += (static_cast<unsigned char>(c) < 32) ? ' ' : c;
    }
    return out + '"';
}

const char *OutcomeName(TSourceFetch::TOutcome Outcome) {
    switch (Outcome) {
    case TSourceFetch::Fetched:
        return "fetched";
    case TSourceFetch::NotModified:
        return "unchanged";
    default:
        return "failed";
    }
}

} // namespace

TServiceWorker::TServiceWorker(TServiceStore &Store, const TCountryDatabase *Countries, TWorkerOptions Options)
    : FStore(Store), FCountries(Countries), FOptions(std::move(Options)) {
    // These point into the worker's own copy of the options, so they stay valid for as long as the
    // worker does.
    FOptions.Sources.Stop = &FStop;
    FOptions.Checks.Stop = &FStop;
}

TServiceWorker::~TServiceWorker() {
    Stop();
}

void TServiceWorker::Start() {
    FStop = false;
    FSources = std::thread([this] { RunSources(); });
    if (FOptions.Check)
        FChecks = std::thread([this] { RunChecks(); });
}

void TServiceWorker::Stop() {
    {
        // Setting the flag under FLock keeps it from landing between Wait's predicate check and
        // its sleep, which would cost a whole tick.
        std::lock_guard lock(FLock);
        FStop = true;
    }
    FWake.notify_all();
    // The joinable check makes this harmless when checks are off or when the destructor calls Stop
    // a second time.
    for (std::thread *t : {&FSources, &FChecks})
        if (t->joinable())
            t->join();
}

void TServiceWorker::Log(const QByteArray &Line) {
    const QByteArray line =
        "time=" + QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs).toLatin1() + " " + Line;
    if (FOptions.Log) {
        FOptions.Log(line);
    } else {
        std::fprintf(stderr, "%s\n", line.constData());
        std::fflush(stderr);
    }
}

void TServiceWorker::Wait() {
    std::unique_lock lock(FLock);
    FWake.wait_for(lock, std::chrono::milliseconds(FOptions.TickMs), [this] { return FStop.load(); });
}

void TServiceWorker::RunChecks() {
    bool judgeDown = false;
    while (!FStop) {
        try {
            const TCheckRoundReport r = RunCheckRound(FStore, FOptions.Checks);
            if (!r.JudgeHealthy) {
                // Paused and resumed are logged only when the state changes, not once per tick
                // while the judge stays down.
                if (!judgeDown)
                    Log("check=paused error=" + Quoted(r.JudgeError));
                judgeDown = true;
            } else {
                if (judgeDown)
                    Log("check=resumed");
                judgeDown = false;
                if (r.Due > 0 || r.Pruned > 0)
                    Log("check=round due=" + QByteArray::number(r.Due) + " checked=" + QByteArray::number(r.Checked) +
                        " alive=" + QByteArray::number(r.Alive) + " pruned=" + QByteArray::number(r.Pruned) +
                        " seconds=" + QByteArray::number(r.Ended - r.Started));
            }
        } catch (const Exception &e) {
            Log("check=failed error=" + Quoted(e.Message()));
        }
        Wait();
    }
}

void TServiceWorker::RunSources() {
    while (!FStop) {
        try {
            const qint64 now = QDateTime::currentSecsSinceEpoch();
            for (const TSourceReport &r : RunDueSources(FStore, FCountries, now, FOptions.Sources)) {
                QByteArray line = "source=" + Quoted(r.Url) + " outcome=" + OutcomeName(r.Outcome);
                if (r.Outcome == TSourceFetch::Fetched)
                    line += " found=" + QByteArray::number(r.Found) + " added=" + QByteArray::number(r.Added);
                if (!r.Error.isEmpty())
                    line += " error=" + Quoted(r.Error);
                Log(line);
            }
        } catch (const Exception &e) {
            Log("source=- outcome=failed error=" + Quoted(e.Message()));
        }
        Wait();
    }
}
