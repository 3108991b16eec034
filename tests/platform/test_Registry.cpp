// The per-user store: typed values, keys and values that exist or not, the file location, and
// writers that race or die in the middle of a write.

#include "platform/Registry.h"
#include "tests/support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// An absolute key: the leading backslash starts it at the root, and CurrentPath later reports it
// without the outer backslashes, as Software\RVN.
const QString Key = QStringLiteral("\\Software\\RVN\\");

// Gives each test a fresh temporary folder. The store file sits one folder further down, so the
// store has to create that relayvane folder itself on its first write.
class RegistryTest : public ::testing::Test {
protected:
    QTemporaryDir Dir;
    // This is the same path DefaultFileName must produce once XDG_CONFIG_HOME points at Dir, as
    // LivesUnderTheUsersConfigFolder checks.
    QString File() const { return Dir.path() + QStringLiteral("/relayvane/registry.ini"); }
};

// Every line of the store file must be one the reader understands: nothing half-written.
void ExpectWellFormed(const QString &FileName) {
    QFile f(FileName);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    // Each line must be one of these: a comment starting with ;, a [section] header, or a quoted
    // name equal to a quoted string, to dword: with exactly eight lowercase hex digits, or to hex:
    // with comma-separated byte pairs (possibly none). Quotes and backslashes inside names and
    // strings must be escaped with a backslash.
    static const QRegularExpression line(QStringLiteral(
        R"(^(;.*|\[[^\]]*\]|"([^"\\]|\\.)*"=("([^"\\]|\\.)*"|dword:[0-9a-f]{8}|hex:([0-9a-f]{2}(,[0-9a-f]{2})*)?))$)"));
    const QString text = QString::fromUtf8(f.readAll());
    // A file cut off mid-line could still end in a line that matches the pattern, such as
    // hex:01,02 cut after a pair, so the missing final newline is what gives the truncation away.
    ASSERT_TRUE(text.endsWith(QLatin1Char('\n')));
    // Blank lines are skipped, so empty separators between sections pass.
    for (const QString &l : text.split(QLatin1Char('\n'), Qt::SkipEmptyParts))
        EXPECT_TRUE(line.match(l).hasMatch()) << l.toStdString();
}

} // namespace

TEST_F(RegistryTest, ValuesKeepTheirTypesAcrossObjects) {
    {
        // The inner scope ends this object before the second one opens the same file, so the
        // second object sees only what the first left in the file.
        TRegistry reg(File());
        ASSERT_TRUE(reg.OpenKey(Key, true));
        reg.WriteInteger(QStringLiteral("Int"), -7);
        // The string holds quotes, a newline, a backslash, non-ASCII letters, an equals sign and
        // brackets: every character the line format gives a meaning to must survive escaping.
        reg.WriteString(QStringLiteral("Str"), QStringLiteral("a \"quoted\" line\nsecond\\line Größe=1 [x]"));
        reg.WriteString(QStringLiteral("Empty"), QString());
        // The explicit length of 4 keeps the leading zero byte from ending the data; 0xff and a
        // newline must survive too.
        reg.WriteBinaryData(QStringLiteral("Bin"), QByteArray("\x00\x01\xff\n", 4));
        reg.WriteBinaryData(QStringLiteral("NoBytes"), QByteArray());
        reg.WriteString(QStringLiteral("Name with = and \"quote\""), QStringLiteral("v"));
    }
    TRegistry reg(File());
    ASSERT_TRUE(reg.OpenKey(Key, false));
    EXPECT_EQ(reg.ReadInteger(QStringLiteral("int")), -7) << "names compare without regard to case";
    EXPECT_EQ(reg.ReadString(QStringLiteral("Str")), QStringLiteral("a \"quoted\" line\nsecond\\line Größe=1 [x]"));
    EXPECT_EQ(reg.ReadString(QStringLiteral("Empty")), QString());
    EXPECT_EQ(reg.ReadBinaryData(QStringLiteral("Bin")), QByteArray("\x00\x01\xff\n", 4));
    EXPECT_EQ(reg.ReadBinaryData(QStringLiteral("NoBytes")), QByteArray());
    EXPECT_EQ(reg.ReadString(QStringLiteral("Name with = and \"quote\"")), QStringLiteral("v"));
    EXPECT_EQ(reg.GetDataType(QStringLiteral("Int")), TRegDataType::rdInteger);
    EXPECT_EQ(reg.GetDataType(QStringLiteral("Str")), TRegDataType::rdString);
    EXPECT_EQ(reg.GetDataType(QStringLiteral("Bin")), TRegDataType::rdBinary);
    EXPECT_EQ(reg.GetDataSize(QStringLiteral("Bin")), 4);
    // A missing name gives -1 here instead of an exception.
    EXPECT_EQ(reg.GetDataSize(QStringLiteral("Nothing")), -1);
    // Names come back in the order they were first written and spelled as written, including the
    // one holding = and quotes.
    EXPECT_EQ(reg.GetValueNames(), (QStringList{"Int", "Str", "Empty", "Bin", "NoBytes", "Name with = and \"quote\""}));

    // A value is read only as what it was written as.
    EXPECT_THROW(reg.ReadString(QStringLiteral("Int")), ERegistryException);
    EXPECT_THROW(reg.ReadInteger(QStringLiteral("Bin")), ERegistryException);
    EXPECT_THROW(reg.ReadBinaryData(QStringLiteral("Str")), ERegistryException);
    // A missing value throws too, unlike GetDataSize, which answers -1.
    EXPECT_THROW(reg.ReadInteger(QStringLiteral("Nothing")), ERegistryException);
    // Overwriting may change the type.
    reg.WriteString(QStringLiteral("Int"), QStringLiteral("now text"));
    EXPECT_EQ(reg.GetDataType(QStringLiteral("Int")), TRegDataType::rdString);
    // The check runs after the type change, so the rewritten line must match the format as well.
    ExpectWellFormed(File());
}

TEST_F(RegistryTest, SeveralValuesGoInOneWriteOrNotAtAll) {
    TRegistry reg(File());
    ASSERT_TRUE(reg.OpenKey(Key, true));
    reg.WriteString(QStringLiteral("Gone"), QStringLiteral("x"));
    reg.WriteInteger(QStringLiteral("kept"), 5);
    // A mixed batch: ints, a string and bytes; KEPT, whose case differs, overwrites kept. The null
    // QVariants delete a value (gone removes Gone) or are ignored when the name is absent
    // (NeverThere).
    reg.WriteValues({{QStringLiteral("Flag"), 1},
                     {QStringLiteral("Text"), QStringLiteral("a \"b\"")},
                     {QStringLiteral("Bytes"), QByteArray("\x01\x02", 2)},
                     {QStringLiteral("KEPT"), 6},
                     {QStringLiteral("gone"), QVariant()},
                     {QStringLiteral("NeverThere"), QVariant()}});
    EXPECT_EQ(reg.ReadInteger(QStringLiteral("Flag")), 1);
    EXPECT_EQ(reg.ReadString(QStringLiteral("Text")), QStringLiteral("a \"b\""));
    EXPECT_EQ(reg.ReadBinaryData(QStringLiteral("Bytes")), QByteArray("\x01\x02", 2));
    EXPECT_EQ(reg.GetValueNames(), (QStringList{"kept", "Flag", "Text", "Bytes"})); // the name keeps its spelling
    // KEPT replaced the value 5, but the stored name kept its first spelling.
    EXPECT_EQ(reg.ReadInteger(QStringLiteral("kept")), 6);
    // A value of a type the store cannot hold refuses the whole batch.
    const QString before = QString::fromUtf8(testsupport::ReadFile(File()));
    // Flag=0 comes first and is valid, yet the double 1.5 later in the list must still keep Flag
    // from being written.
    EXPECT_THROW(reg.WriteValues({{QStringLiteral("Flag"), 0}, {QStringLiteral("Real"), 1.5}}), ERegistryException);
    EXPECT_EQ(QString::fromUtf8(testsupport::ReadFile(File())), before);
    ExpectWellFormed(File());
}

TEST_F(RegistryTest, KeysAndValuesExistOrNot) {
    TRegistry reg(File());
    EXPECT_FALSE(reg.KeyExists(Key));
    EXPECT_FALSE(reg.OpenKey(Key, false));
    EXPECT_FALSE(QFile::exists(File())) << "looking does not create anything";
    EXPECT_FALSE(reg.ValueExists(QStringLiteral("X")));
    EXPECT_THROW(reg.WriteInteger(QStringLiteral("X"), 1), ERegistryException) << "no key is open";

    ASSERT_TRUE(reg.OpenKey(Key, true));
    // Key lookups ignore case, and the ancestor of a created key exists as well.
    EXPECT_TRUE(reg.KeyExists(QStringLiteral("\\software\\rvn")));
    EXPECT_TRUE(reg.KeyExists(QStringLiteral("\\Software")));
    EXPECT_EQ(reg.CurrentPath(), QStringLiteral("Software\\RVN"));
    EXPECT_FALSE(reg.ValueExists(QStringLiteral("X")));
    reg.WriteString(QStringLiteral("X"), QString());
    EXPECT_TRUE(reg.ValueExists(QStringLiteral("X"))) << "an empty value is not a missing one";
    EXPECT_TRUE(reg.DeleteValue(QStringLiteral("X")));
    // Deleting a value that is already gone returns false rather than throwing.
    EXPECT_FALSE(reg.DeleteValue(QStringLiteral("X")));
    EXPECT_FALSE(reg.ValueExists(QStringLiteral("X")));

    // Relative keys are below the open one.
    ASSERT_TRUE(reg.OpenKey(QStringLiteral("Sub"), true));
    // A name without a leading backslash was added below the open key.
    EXPECT_EQ(reg.CurrentPath(), QStringLiteral("Software\\RVN\\Sub"));
    reg.WriteInteger(QStringLiteral("Y"), 1);
    reg.CloseKey();
    // After CloseKey, an absolute path is needed again to reach Software.
    ASSERT_TRUE(reg.OpenKey(QStringLiteral("\\Software"), false));
    // Only direct children are listed: RVN, not its Sub.
    EXPECT_EQ(reg.GetKeyNames(), QStringList{"RVN"});
    // Deleting RVN takes its subkey Sub with it, while the parent stays.
    EXPECT_TRUE(reg.DeleteKey(QStringLiteral("RVN")));
    EXPECT_FALSE(reg.KeyExists(QStringLiteral("\\Software\\RVN\\Sub")));
    EXPECT_TRUE(reg.KeyExists(QStringLiteral("\\Software")));

    // A key opened read-only refuses writes with the same exception as when no key is open.
    ASSERT_TRUE(reg.OpenKeyReadOnly(QStringLiteral("\\Software")));
    EXPECT_THROW(reg.WriteInteger(QStringLiteral("Z"), 1), ERegistryException);
}

TEST_F(RegistryTest, DatesAreEightLittleEndianBytesOfDaysSince1899) {
    TRegistry reg(File());
    ASSERT_TRUE(reg.OpenKey(Key, true));
    // The date is a day count held in a double; it is stored as those eight bytes in a binary
    // value, so ReadBinaryData can read it.
    reg.WriteDate(QStringLiteral("NextVersionCheckDate"), 46000.0); // 2025-12-09
    EXPECT_EQ(reg.ReadBinaryData(QStringLiteral("NextVersionCheckDate")), QByteArray::fromHex("000000000076e640"));
    EXPECT_EQ(reg.ReadDate(QStringLiteral("NextVersionCheckDate")), 46000.0);
    // A three-byte binary value is not something ReadDate accepts.
    reg.WriteBinaryData(QStringLiteral("Short"), QByteArray("abc"));
    EXPECT_THROW(reg.ReadDate(QStringLiteral("Short")), ERegistryException);
}

TEST_F(RegistryTest, LivesUnderTheUsersConfigFolder) {
    // The current value is saved so the variable can be put back for later tests in the same
    // process.
    const QByteArray old = qgetenv("XDG_CONFIG_HOME");
    // With the config root at Dir, DefaultFileName must end up at relayvane/registry.ini below it,
    // which is File().
    qputenv("XDG_CONFIG_HOME", Dir.path().toLocal8Bit());
    EXPECT_EQ(TRegistry::DefaultFileName(), File());
    // A registry built without a file name must use DefaultFileName, so the write lands in File().
    TRegistry reg;
    ASSERT_TRUE(reg.OpenKey(Key, true));
    reg.WriteInteger(QStringLiteral("A"), 1);
    EXPECT_TRUE(QFile::exists(File()));
    // The folder the store creates must be neither readable nor writable by other users.
    EXPECT_EQ(QFileInfo(QFileInfo(File()).path()).permissions() & (QFile::ReadOther | QFile::WriteOther), 0);
    qputenv("XDG_CONFIG_HOME", old);
}

TEST_F(RegistryTest, ParallelWritersLoseNothing) {
    // Each writer reads, changes and replaces the whole file: without the lock one would drop
    // the values the other wrote in between.
    constexpr int Writers = 3, Rounds = 40;
    std::vector<pid_t> children;
    for (int w = 0; w < Writers; ++w) {
        // These are separate processes, not threads, so the lock has to hold between processes
        // that each open the file on their own.
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int status = 0;
            try {
                TRegistry reg(File());
                reg.OpenKey(Key, true);
                for (int i = 0; i < Rounds; ++i)
                    reg.WriteInteger(QStringLiteral("W%1_%2").arg(w).arg(i), i);
            } catch (...) {
                status = 1;
            }
            // _exit skips the atexit handlers and test framework state copied by fork, and reports
            // the result through the exit status alone.
            _exit(status);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    TRegistry reg(File());
    ASSERT_TRUE(reg.OpenKey(Key, false));
    // Three writers times 40 rounds: all 120 distinct names must be there.
    EXPECT_EQ(reg.GetValueNames().size(), Writers * Rounds);
}

TEST_F(RegistryTest, AWriterKilledMidWriteLeavesOldOrNewValues) {
    {
        TRegistry reg(File());
        ASSERT_TRUE(reg.OpenKey(Key, true));
        reg.WriteString(QStringLiteral("Keep"), QStringLiteral("untouched"));
        reg.WriteInteger(QStringLiteral("Counter"), 0);
        reg.WriteString(QStringLiteral("CounterText"), QStringLiteral("0"));
        // QByteArray::number stores decimal text, so the bytes can be parsed back with toInt.
        reg.WriteBinaryData(QStringLiteral("CounterBytes"), QByteArray::number(0));
    }
    // Kill the writer at different moments; each round it writes the three values in turn.
    for (int kill = 0; kill < 6; ++kill) {
        SCOPED_TRACE(kill);
        // Each round carries on from the counter the previous writer left.
        int before = 0;
        {
            TRegistry reg(File());
            reg.OpenKey(Key, false);
            before = reg.ReadInteger(QStringLiteral("Counter"));
        }
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The child writes forever and stops only when the parent kills it; _exit(1) covers a
            // write that throws.
            try {
                TRegistry reg(File());
                reg.OpenKey(Key, false);
                for (int i = before + 1;; ++i) {
                    reg.WriteInteger(QStringLiteral("Counter"), i);
                    reg.WriteString(QStringLiteral("CounterText"), QString::number(i));
                    reg.WriteBinaryData(QStringLiteral("CounterBytes"), QByteArray::number(i));
                }
            } catch (...) {
            }
            _exit(1);
        }
        // Whatever happens below, the writer must not outlive this round: an orphan that keeps
        // writing would also hold the test's output open.
        struct TReaper {
            pid_t Pid;
            ~TReaper() {
                // Once the child has been reaped below, kill fails and the destructor does nothing
                // more.
                if (::kill(Pid, SIGKILL) == 0)
                    waitpid(Pid, nullptr, 0);
            }
        } reaper{pid};
        // Let it get going, a little further each time, then kill it without warning.
        for (int i = 0; i < 1000; ++i) {
            TRegistry reg(File());
            reg.OpenKey(Key, false);
            // The poll waits until Counter reaches before + 1 + kill * 3. Round 0 kills after at
            // least one cycle and round 5 after at least sixteen, so deaths fall at different
            // points of the three-write cycle.
            if (reg.ReadInteger(QStringLiteral("Counter")) >= before + 1 + kill * 3)
                break;
            usleep(1000);
        }
        ::kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        // WIFSIGNALED shows the child died from the signal, not from an exception that reached
        // _exit(1).
        ASSERT_TRUE(WIFSIGNALED(status));

        ExpectWellFormed(File());
        TRegistry reg(File());
        ASSERT_TRUE(reg.OpenKey(Key, false));
        EXPECT_EQ(reg.ReadString(QStringLiteral("Keep")), QStringLiteral("untouched"));
        const int counter = reg.ReadInteger(QStringLiteral("Counter"));
        const int text = reg.ReadString(QStringLiteral("CounterText")).toInt();
        const int bytes = reg.ReadBinaryData(QStringLiteral("CounterBytes")).toInt();
        // Counter must have moved past its value at the start of the round.
        EXPECT_GT(counter, before);
        // Written in this order, so each is the newest or one round behind the one before.
        EXPECT_TRUE(counter >= text && text >= bytes && counter - bytes <= 1) << counter << " " << text << " " << bytes;
        // The next writer takes over cleanly after the killed one.
        reg.WriteInteger(QStringLiteral("Counter"), counter);
    }
}
