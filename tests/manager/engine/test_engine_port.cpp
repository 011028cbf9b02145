/*
 * Checks how the engine's port is examined and freed: which system commands belong to a platform,
 * how their output and the Linux socket tables become process ids or inodes, and which command
 * lines count as the managed engine. Those tests pass the platform and fixed text as arguments, so
 * the rules of one system are tested on another. The last two work on the real system instead: a
 * python child holds a real port, is found by a scan, and is killed by its process id.
 */
#include "manager/engine/engine_port.h"
#include "testkit/fake_engine.h"
#include "testkit/std_to_string.h"

#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

using namespace orvenmark;
using support::Platform;
namespace fs = std::filesystem;

// QTest keeps table cells by metatype, so a column type that Qt does not know itself must be
// declared before addColumn and QFETCH use it.
Q_DECLARE_METATYPE(support::Platform)
Q_DECLARE_METATYPE(std::vector<std::string>)
Q_DECLARE_METATYPE(std::vector<long long>)

namespace {

// A foreign program holding a port: python3 listening without ever answering.
class SilentListener {
public:
    // Blocks until the child prints its line, which comes after listen(), or until ten seconds
    // pass. Once the line has arrived a test can scan the port without racing the child's start.
    explicit SilentListener(int port) {
        process_.setProgram(QString::fromStdString(testkit::FakeEngineFolder::python().string()));
        process_.setArguments({"-c",
                               "import socket,sys,time\n"
                               "s=socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                               "s.bind(('127.0.0.1'," +
                                   QString::number(port) +
                                   ")); s.listen(5)\n"
                                   "print('listening', flush=True)\n"
                                   "time.sleep(120)\n"});
        process_.start();
        process_.waitForReadyRead(10000);
    }
    ~SilentListener() {
        // Also runs when a failed check returns early from a test. The wait matters because
        // QProcess warns if it is destroyed while its child still runs.
        process_.kill();
        process_.waitForFinished(5000);
    }
    // QProcess reports 0 once the child is no longer running, so a test that kills it must read
    // the id beforehand.
    long long pid() const { return process_.processId(); }

private:
    QProcess process_;
};

}  // namespace

// QTest runs each private slot as a test; a slot whose name ends in _data fills the table for the
// slot of the same name, which then runs once per row. The two names must change together.
class TestEnginePort : public QObject {
    Q_OBJECT
private slots:
    void commands_data() {
        QTest::addColumn<Platform>("platform");
        QTest::addColumn<std::vector<std::string>>("listing");
        QTest::addColumn<std::vector<std::string>>("kill");
        QTest::addColumn<std::vector<std::string>>("command_line");
        // The netstat command carries no port, so it lists the connections of all ports and the
        // choice of 8288 is left to parse_netstat_listeners.
        QTest::newRow("windows") << Platform::Windows << std::vector<std::string>{"netstat", "-aon"}
                                 << std::vector<std::string>{"taskkill", "/F", "/PID", "4242"}
                                 << std::vector<std::string>{
                                        "powershell", "-NoProfile", "-NonInteractive", "-Command",
                                        "(Get-CimInstance Win32_Process -Filter 'ProcessId=4242')"
                                        ".CommandLine"};
        // Here lsof does the filtering by port and state, and -t reduces its output to bare
        // process ids, the form parse_lsof_pids reads. The -ww keeps ps from cutting a long
        // command line, which would lose the script path. An empty list means that there is no
        // command for that job.
        QTest::newRow("macos") << Platform::MacOS
                               << std::vector<std::string>{"lsof", "-nP", "-iTCP:8288", "-sTCP:LISTEN", "-t"}
                               << std::vector<std::string>{}
                               << std::vector<std::string>{"ps", "-ww", "-o", "command=", "-p", "4242"};
        QTest::newRow("linux") << Platform::Linux
                               << std::vector<std::string>{"lsof", "-nP", "-iTCP:8288", "-sTCP:LISTEN", "-t"}
                               << std::vector<std::string>{} << std::vector<std::string>{};
    }
    void commands() {
        QFETCH(Platform, platform);
        QFETCH(std::vector<std::string>, listing);
        QFETCH(std::vector<std::string>, kill);
        QFETCH(std::vector<std::string>, command_line);
        QCOMPARE(engine_port::listener_lookup_command(platform, 8288), listing);
        QCOMPARE(engine_port::kill_command(platform, 4242), kill);
        QCOMPARE(engine_port::command_line_command(platform, 4242), command_line);
    }

    void netstat_rows_data() {
        QTest::addColumn<QString>("output");
        QTest::addColumn<std::vector<long long>>("pids");
        const QString header =
            "\r\nActive Connections\r\n\r\n  Proto  Local Address          Foreign Address        State      "
            "     PID\r\n";
        // One process listening on both address families gives two rows but must be reported once.
        QTest::newRow("ipv4 and ipv6 listener once")
            << header +
                   "  TCP    0.0.0.0:8288           0.0.0.0:0              LISTENING       1111\r\n"
                   "  TCP    [::]:8288              [::]:0                 LISTENING       1111\r\n"
            << std::vector<long long>{1111};
        // 18288 ends in the digits 8288, so the whole port after the last colon has to match, not
        // just the end of the address.
        QTest::newRow("longer port with the same digits")
            << header +
                   "  TCP    127.0.0.1:18288        0.0.0.0:0              LISTENING       2222\r\n"
                   "  TCP    127.0.0.1:8288         0.0.0.0:0              LISTENING       3333\r\n"
            << std::vector<long long>{3333};
        // Port 8288 appears here as the foreign port and as the local port of accepted
        // connections. Neither makes its process a listener, and the TIME_WAIT row has no owner at
        // all, only process id 0.
        QTest::newRow("client connections to the port")
            << header +
                   "  TCP    127.0.0.1:50000        127.0.0.1:8288         ESTABLISHED     4444\r\n"
                   "  TCP    127.0.0.1:8288         127.0.0.1:50000        ESTABLISHED     3333\r\n"
                   "  TCP    127.0.0.1:8288         127.0.0.1:50001        TIME_WAIT       0\r\n"
            << std::vector<long long>{};
        QTest::newRow("udp is not tcp")
            << header + "  UDP    0.0.0.0:8288           *:*                                    5555\r\n"
            << std::vector<long long>{};
        // Windows translates the state word, so LISTENING cannot be required. What still sets this
        // row apart from a connection is the foreign address with port 0. The two escaped bytes
        // are one UTF-8 letter, which survives the trip through QString and back.
        QTest::newRow("localised state word")
            << header +
                   "  TCP    0.0.0.0:8288           0.0.0.0:0              ABH\xc3\x96REN         6666\r\n"
            << std::vector<long long>{6666};
        QTest::newRow("empty") << QString() << std::vector<long long>{};
    }
    void netstat_rows() {
        QFETCH(QString, output);
        QFETCH(std::vector<long long>, pids);
        QCOMPARE(engine_port::parse_netstat_listeners(output.toStdString(), 8288), pids);
    }

    void lsof_lines() {
        // Ids come back in order of first appearance: the second 1234 is dropped, 99 is accepted
        // despite its spaces, and the blank line, the warning, -1 and abc are skipped without
        // failing the whole parse.
        QCOMPARE(engine_port::parse_lsof_pids(
                     "1234\n5678\n\nlsof: WARNING: can't stat() fuse\n1234\n 99 \n-1\nabc\n"),
                 (std::vector<long long>{1234, 5678, 99}));
        QCOMPARE(engine_port::parse_lsof_pids(""), std::vector<long long>{});
    }

    void proc_tables() {
        // Ports in this table are hexadecimal: 2060 is 8288, 4770 is 18288 and C350 is 50000.
        // State 0A is a listening socket and 01 an established one. The number wanted is the
        // inode, 111 in the first row, because the table does not name a process.
        const std::string table =
            "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
            "inode\n"
            "   0: 0100007F:2060 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 111 "
            "1 0\n"
            "   1: 0100007F:4770 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 222 "
            "1 0\n"
            "   2: 0100007F:C350 0100007F:2060 01 00000000:00000000 00:00000000 00000000  1000        0 333 "
            "1 0\n"
            "   3: 0100007F:2060 0100007F:C351 01 00000000:00000000 00:00000000 00000000  1000        0 444 "
            "1 0\n";
        // An IPv6 address takes 32 hex digits instead of 8, so the port must be found by its colon
        // and not at a fixed column.
        const std::string table6 =
            "  sl  local_address                         remote_address                        st tx_queue "
            "rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
            "   0: 00000000000000000000000000000000:2060 00000000000000000000000000000000:0000 0A "
            "00000000:00000000 00:00000000 00000000  1000        0 555 1 0\n";
        // Rows 2 and 3 also contain 2060, but in state 01, so only inode 111 remains.
        QCOMPARE(engine_port::parse_proc_net_tcp_listeners(table, 8288),
                 std::vector<unsigned long long>{111});
        QCOMPARE(engine_port::parse_proc_net_tcp_listeners(table, 18288),
                 std::vector<unsigned long long>{222});
        QCOMPARE(engine_port::parse_proc_net_tcp_listeners(table6, 8288),
                 std::vector<unsigned long long>{555});
    }

    void managed_engine_command_lines_data() {
        QTest::addColumn<Platform>("platform");
        QTest::addColumn<QString>("folder");
        QTest::addColumn<QString>("command_line");
        QTest::addColumn<bool>("ours");
        const QString f = "/home/ann/.orvenmark/comfyui_orvenmark";
        // The engine is recognised by its main.py or comfyui program directly inside the managed
        // folder; which python runs it does not matter, as the next row shows.
        QTest::newRow("venv python runs main.py")
            << Platform::Linux << f
            << f + "/.venv/bin/python " + f + "/main.py --listen 127.0.0.1 --port 8288" << true;
        QTest::newRow("main.py last word")
            << Platform::MacOS << f << "/usr/bin/python3 " + f + "/main.py" << true;
        QTest::newRow("comfyui program") << Platform::Linux << f << f + "/comfyui --port 8288" << true;
        QTest::newRow("another folder")
            << Platform::Linux << f << "/usr/bin/python3 /home/ann/ComfyUI/main.py" << false;
        // The folder text is a prefix of this path, yet the path lies in a different folder whose
        // name merely continues with a 2.
        QTest::newRow("folder name as prefix")
            << Platform::Linux << f << "/usr/bin/python3 " + f + "2/main.py" << false;
        // The match must end where the word ends, or main.py.bak would pass for main.py.
        QTest::newRow("similar file")
            << Platform::Linux << f << "/usr/bin/python3 " + f + "/main.py.bak" << false;
        QTest::newRow("folder only mentioned") << Platform::Linux << f << "vim " + f + "/notes.txt" << false;
        QTest::newRow("unrelated server") << Platform::Linux << f << "python3 -m http.server 8288" << false;
        // When the command line could not be read the answer is no, so an unknown process is not
        // taken for the engine.
        QTest::newRow("unknown command line") << Platform::Linux << f << "" << false;
        // The folder uses forward slashes while the command line has backslashes, quotes and other
        // capitals; on Windows all of these name the same file. The Linux row at the end shows
        // that case does count there.
        QTest::newRow("windows quoted, other case and slashes")
            << Platform::Windows << "C:/Users/Ann/comfyui_orvenmark"
            << "\"C:\\Users\\ann\\comfyui_orvenmark\\.venv\\Scripts\\python.exe\" "
               "\"C:\\Users\\ann\\COMFYUI_ORVENMARK\\main.py\" --port 8288"
            << true;
        QTest::newRow("windows comfyui.exe") << Platform::Windows << "C:\\e"
                                             << "C:\\e\\comfyui.exe --port 8288" << true;
        QTest::newRow("linux is case-sensitive")
            << Platform::Linux << f << "python3 /HOME/ann/.orvenmark/comfyui_orvenmark/main.py" << false;
    }
    void managed_engine_command_lines() {
        QFETCH(Platform, platform);
        QFETCH(QString, folder);
        QFETCH(QString, command_line);
        QFETCH(bool, ours);
        QCOMPARE(engine_port::runs_managed_engine(command_line.toStdString(), folder.toStdString(), platform),
                 ours);
    }

    void listeners_of_a_real_port() {
        // Other suites run beside this one and bind ports of their own: take a port that stays free
        // across the first scan, so a neighbour's listener is not mistaken for a fault here.
        int port = 0;
        // Port 0 means none chosen yet. The cheap bind test comes first, so the scan is skipped
        // for a candidate that is already taken.
        for (int attempt = 0; attempt < 5 && port == 0; ++attempt) {
            const int candidate = testkit::free_tcp_port();
            if (engine_port::can_bind("127.0.0.1", candidate) &&
                engine_port::find_listeners(candidate, std::chrono::seconds(5)).listeners.empty())
                port = candidate;
        }
        QVERIFY2(port != 0, "no free port without listeners found");

        SilentListener listener(port);
        QVERIFY(!engine_port::can_bind("127.0.0.1", port));
        const auto scan = engine_port::find_listeners(port, std::chrono::seconds(5));
        QVERIFY2(scan.ok, scan.error.c_str());
        QVERIFY(!scan.unidentified);
        // The size is checked before element 0 is read, because QCOMPARE leaves the test on
        // failure.
        QCOMPARE(scan.listeners.size(), size_t(1));
        QCOMPARE(scan.listeners[0].pid, listener.pid());
        // The script is passed with -c, so its own text is part of the child's command line and
        // proves that the right one was read.
        QVERIFY(scan.listeners[0].command_line.find("socket.socket") != std::string::npos);

        // A client connected to the port is no listener.
        QTcpSocket client;
        // The child never calls accept(), but the kernel completes the handshake for connections
        // waiting in the listen queue.
        client.connectToHost("127.0.0.1", static_cast<quint16>(port));
        QVERIFY(client.waitForConnected(5000));
        QCOMPARE(engine_port::find_listeners(port, std::chrono::seconds(5)).listeners.size(), size_t(1));
    }

    void killing_a_listener() {
        const int port = testkit::free_tcp_port();
        SilentListener listener(port);
        const long long pid = listener.pid();
        const auto killed = engine_port::kill_listener(pid, std::chrono::seconds(5));
        QCOMPARE(killed.outcome, engine_port::KillOutcome::Killed);
        // The end of the process and the release of its port may show up slightly later, so both
        // are polled. QTRY_VERIFY also processes events meanwhile, which lets QProcess collect its
        // ended child.
        QTRY_VERIFY(!testkit::process_alive(pid));
        QTRY_VERIFY(engine_port::can_bind("127.0.0.1", port));
    }
};

// A QCoreApplication without a GUI is enough for QProcess and sockets. The .moc include has to
// follow because the Q_OBJECT class is defined in this .cpp.
QTEST_GUILESS_MAIN(TestEnginePort)
#include "test_engine_port.moc"
