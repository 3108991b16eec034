#pragma once
// Helpers shared by the tests: temporary folders, fixture paths, loopback ports, child processes.

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <chrono>
#include <sys/types.h>

class QObject;

namespace testsupport {

/// Absolute path of a fixture file under tests/<subsystem>/data.
QString DataPath(const QString &Subsystem, const QString &Name);
/// The whole content of a file; fails the test when it cannot be read.
QByteArray ReadFile(const QString &Path);
/// Plain in a gzip stream as zlib writes one by default: no flags, no time stamp, no name.
QByteArray Gzip(const QByteArray &Plain);
void WriteFile(const QString &Path, const QByteArray &Bytes);

/// A free TCP port on 127.0.0.1 (bound then released).
int FreeTcpPort();
/// Polls until a TCP connect to 127.0.0.1:Port succeeds; false after Timeout.
bool WaitForPort(int Port, std::chrono::milliseconds Timeout = std::chrono::seconds(10));

/// Runs the event loop until Object is destroyed (objects that free themselves when their work
/// ends, such as the download threads) or Timeout passes; true when it was destroyed.
bool WaitForDestroyed(QObject *Object, std::chrono::milliseconds Timeout = std::chrono::seconds(20));

/// Number of open descriptors and of threads of this process (from /proc/self).
int OpenFdCount();
int ThreadCount();

/// Finds an executable on PATH or in the usual sbin folders; empty when missing.
QString FindProgram(const QString &Name);

/// Whether a missing peer program (tinyproxy, Xvfb, firefox-esr, ...) is a fault: true under CI=true,
/// where scripts/install-deps.sh --test has installed every peer, so a test must not pass there
/// without the peer it is about.
bool PeersRequired();

/// Sets an environment variable for the life of the object (a null Value unsets it), then puts the
/// earlier state back.
class ScopedEnv {
public:
    ScopedEnv(const char *Name, const QByteArray &Value) : ScopedEnv(Name, Value.constData()) {}
    ScopedEnv(const char *Name, const char *Value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv &) = delete;
    ScopedEnv &operator=(const ScopedEnv &) = delete;

private:
    const char *FName;
    bool FHad;
    QByteArray FOld;
};

/// A child process that is ended (SIGTERM, then SIGKILL) when the object goes away.
class ChildProcess {
public:
    ChildProcess() = default;
    ~ChildProcess();
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;
    /// Starts Program with Args; stdout and stderr go to LogFile when given. False on failure.
    bool Start(const QString &Program, const QStringList &Args, const QString &LogFile = QString());
    void Stop();
    bool Running();
    pid_t Pid() const { return FPid; }

private:
    pid_t FPid = -1;
};

/// Polls until Child itself listens on TCP Port (any local address); false when the child ends first
/// or after Timeout. Unlike WaitForPort, another program that happens to listen on a port the test
/// picked, or the kernel joining a connect to itself, is never taken for the child coming up.
bool WaitForListener(ChildProcess &Child, int Port, std::chrono::milliseconds Timeout = std::chrono::seconds(10));

/// The process's peak resident memory so far, in KiB (VmHWM of /proc/self/status); -1 when unknown.
qint64 PeakResidentKiB();

/// Runs a program to its end and returns its exit status (-1 when it could not run); output captured.
int RunProgram(const QString &Program, const QStringList &Args, QByteArray *Stdout = nullptr,
               QByteArray *Stderr = nullptr, const QByteArray &Stdin = QByteArray(),
               std::chrono::milliseconds Timeout = std::chrono::seconds(60));

} // namespace testsupport

/// Leaves the running test because a peer program is missing: a skip on a developer's machine, a
/// failure under CI=true (testsupport::PeersRequired()). Usable wherever GTEST_SKIP is.
#define RELAYVANE_SKIP_WITHOUT_PEER(Reason)                                                                  \
    do {                                                                                                   \
        if (testsupport::PeersRequired())                                                                  \
            GTEST_FAIL() << Reason << " (required under CI=true)";                                         \
        else                                                                                               \
            GTEST_SKIP() << Reason;                                                                        \
    } while (0)

/// The same when the program Name (a C string: "tinyproxy") is not installed.
#define RELAYVANE_REQUIRE_PROGRAM(Name)                                                                      \
    do {                                                                                                   \
        if (testsupport::FindProgram(QString::fromUtf8(Name)).isEmpty())                                   \
            RELAYVANE_SKIP_WITHOUT_PEER(Name << " is not installed (scripts/install-deps.sh --test installs it)"); \
    } while (0)
