// The command lines of the three programs (what each accepts and refuses,
// and the origin rule quorvel and quorvel-cli share), and the command-line
// front end as a user runs it: output, exit status and messages, against
// the bundled server; its metrics file as Prometheus' own client library
// reads it, and the saved history printed back. Its saves: tst_singleinstance.
#include "closedport.h"
#include "commandline.h"
#include "historyfiles.h"
#include "speedtestserver.h"
#include "testresult.h"

#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>

// quorvel-cli's CSV header, written out by hand.
const QString csvHeader = "id,date,latencyMedian,latencyMin,latencyMax,jitter,download,upload,downloadLatency,uploadLatency\n";

class TestCli : public QObject {
    Q_OBJECT

    struct Run {
        int exitCode = -1; // -2: killed by a signal
        QByteArray out, err;
    };

    static Run run(const QStringList &args, int waitMs = 120000, const QString &program = QUORVEL_CLI_PATH,
                   const QMap<QString, QString> &env = {})
    {
        QProcess p;
        QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
        for (auto it = env.cbegin(); it != env.cend(); ++it)
            e.insert(it.key(), it.value());
        p.setProcessEnvironment(e);
        p.start(program, args);
        if (!p.waitForFinished(waitMs)) {
            p.kill();
            p.waitForFinished();
            return {};
        }
        return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -2, p.readAllStandardOutput(),
                p.readAllStandardError()};
    }

    // The metrics file as Prometheus' client library parses it: each
    // sample's name and labels (sorted) with its value, once every family
    // proved a gauge with help text and no sample carried a timestamp.
    static QMap<QString, double> parsedMetrics(const QString &path)
    {
        QProcess p;
        p.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral("-c"), QStringLiteral(R"(
import sys
from prometheus_client.parser import text_string_to_metric_families
for f in text_string_to_metric_families(open(sys.argv[1]).read()):
    for s in f.samples:
        assert f.type == "gauge" and f.documentation and s.timestamp is None, (f, s)
        labels = ",".join('%s="%s"' % kv for kv in sorted(s.labels.items()))
        print("%s{%s} %r" % (s.name, labels, s.value))
)"), path});
        QMap<QString, double> samples;
        if (!p.waitForFinished(30000) || p.exitCode() != 0) {
            samples.insert(QString::fromUtf8("parser failed: " + p.readAllStandardError()), 0);
            return samples;
        }
        for (const QByteArray &line : p.readAllStandardOutput().split('\n')) {
            if (const qsizetype space = line.lastIndexOf(' '); space > 0)
                samples.insert(QString::fromUtf8(line.first(space)), line.sliced(space + 1).toDouble());
        }
        return samples;
    }

    static void compareMetrics(const QMap<QString, double> &actual, const QMap<QString, double> &expected)
    {
        QCOMPARE(actual.keys(), expected.keys());
        for (auto it = expected.cbegin(); it != expected.cend(); ++it)
            QVERIFY2(qFuzzyCompare(actual[it.key()], it.value()), qPrintable(it.key()));
    }

private slots:
    // The one whole run, slow enough for every phase to draw live points;
    // with --json and --csv, the JSON object and then the CSV line of it;
    // its metrics in bytes per second and seconds.
    void jsonCsvAndLivePointsOfOneRun()
    {
        SpeedTestServer server({.throttleBytesPerSecond = 8'000'000});
        QVERIFY(server.start());
        QTemporaryDir dir;
        const QString livePath = dir.filePath(QStringLiteral("live.csv"));
        const QString metricsPath = dir.filePath(QStringLiteral("quorvel.prom"));
        const QString origin = QString::fromStdString(server.url());
        const Run r = run({QStringLiteral("--server"), origin, QStringLiteral("--json"), QStringLiteral("--csv"),
                           QStringLiteral("--live"), livePath, QStringLiteral("--prometheus"), metricsPath});
        QCOMPARE(r.exitCode, 0);
        QVERIFY2(r.err.isEmpty(), r.err.constData()); // not a terminal: nothing but the result
        // The JSON object with the probes that failed (none here) after the
        // record's members, then the CSV line of the same record: the codec's
        // texts, which tst_historystore holds to hand-written ones.
        const qsizetype rowStart = r.out.lastIndexOf('\n', r.out.size() - 2) + 1;
        const QByteArray json = r.out.first(rowStart);
        const auto result = ResultCodec::decode(QJsonDocument::fromJson(json).object());
        QVERIFY(result && result->download > 0 && result->upload > 0 && result->latencyMedian > 0);
        QCOMPARE(json, ResultCodec::encodeObject(*result, {{"downloadProbesFailed", 0}, {"uploadProbesFailed", 0}}).value_or(""));
        QCOMPARE(r.out.sliced(rowStart), ResultCodec::csvRow(*result).value_or("") + '\n');
        const QString labels = "{server=\"" + origin + '"';
        QMap<QString, double> metrics{{"quorvel_download_bytes_per_second" + labels + '}', result->download * 125000},
                        {"quorvel_upload_bytes_per_second" + labels + '}', result->upload * 125000},
                        {"quorvel_latency_seconds" + labels + ",stat=\"median\"}", result->latencyMedian / 1000},
                        {"quorvel_latency_seconds" + labels + ",stat=\"min\"}", result->latencyMin / 1000},
                        {"quorvel_latency_seconds" + labels + ",stat=\"max\"}", result->latencyMax / 1000},
                        {"quorvel_jitter_seconds" + labels + '}', result->jitter / 1000},
                        {"quorvel_last_test_success" + labels + '}', 1},
                        {"quorvel_last_success_timestamp_seconds" + labels + '}', double(result->date.toSecsSinceEpoch())}};
        if (result->downloadLatency)
            metrics.insert("quorvel_loaded_latency_seconds{direction=\"download\"," + labels.mid(1) + '}', *result->downloadLatency / 1000);
        if (result->uploadLatency)
            metrics.insert("quorvel_loaded_latency_seconds{direction=\"upload\"," + labels.mid(1) + '}', *result->uploadLatency / 1000);
        compareMetrics(parsedMetrics(metricsPath), metrics);

        QFile live(livePath);
        QVERIFY(live.open(QIODevice::ReadOnly));
        const QByteArray text = live.readAll();
        QVERIFY(text.startsWith("phase,x,y\n") && text.endsWith('\n'));
        QByteArray phases; // the first letter of each row's phase, upper case for a probe under load
        int latencyRow = 0;
        for (const QByteArray &line : text.trimmed().split('\n').mid(1)) {
            const QList<QByteArray> cells = line.split(',');
            bool xOk = false, yOk = false;
            const double x = cells.value(1).toDouble(&xOk);
            QVERIFY2(cells.size() == 3 && xOk && cells[2].toDouble(&yOk) >= 0 && yOk, line.constData());
            if (cells[0] == "latency")
                QCOMPARE(x, double(++latencyRow)); // the timed requests, numbered
            phases += cells[0].endsWith("-latency") ? char(std::toupper(cells[0].front())) : cells[0].front();
        }
        QVERIFY2(QRegularExpression(QStringLiteral("^l{20}[dD]+[uU]+$")).match(QString::fromLatin1(phases)).hasMatch(),
                 phases.constData());
        // A figure rests on 5 probes or more, each a row.
        QCOMPARE(result->downloadLatency.has_value(), phases.count('D') >= 5);
        QCOMPARE(result->uploadLatency.has_value(), phases.count('U') >= 5);
    }

    // A failed test: the message, then its cause, on standard error; the
    // metrics file rewritten with no figures, keeping the time of this
    // server's last success from the file it replaces.
    void failureSaysWhatHappened_data()
    {
        QTest::addColumn<int>("refuse"); // the status every request gets; 0: nobody listens
        QTest::addColumn<QString>("said");
        QTest::addColumn<QString>("metricsFile");
        QTest::addColumn<QString>("lastSuccessAt"); // the server of the earlier file's success; empty: no file
        const QString offline = "You appear to be offline. Check your Wi-Fi or Ethernet connection and try again.\n"
                                "The connection was refused by 127.0.0.1:PORT while measuring latency.\n";
        QTest::newRow("503, after a success at this server")
            << 503
            << "The speed test server rejected the request. Please try again in a moment.\n"
               "The server answered with HTTP status 503 while measuring latency.\n"
            << "quorvel.prom" << "ORIGIN";
        QTest::newRow("refused port, after a success at another server")
            << 0 << offline << "quorvel.prom" << "http://192.0.2.1:8080";
        QTest::newRow("refused port, no earlier file, a name the collector skips")
            << 0
            << "quorvel-cli: warning: node_exporter's textfile collector skips 'FILE': it reads only names ending "
               "in .prom.\n" + offline
            << "metrics.txt" << "";
    }
    void failureSaysWhatHappened()
    {
        QFETCH(int, refuse);
        QFETCH(QString, said);
        QFETCH(QString, metricsFile);
        QFETCH(QString, lastSuccessAt);
        SpeedTestServer server;
        if (refuse)
            server.addFault({.status = refuse});
        const ClosedPort closed;
        QVERIFY(refuse == 0 || server.start());
        const QString origin = refuse ? QString::fromStdString(server.url()) : closed.origin();
        QVERIFY(!origin.isEmpty());
        QTemporaryDir dir;
        const QString metrics = dir.filePath(metricsFile);
        lastSuccessAt.replace(QStringLiteral("ORIGIN"), origin);
        if (!lastSuccessAt.isEmpty()) {
            writeAll(metrics, "# HELP quorvel_last_success_timestamp_seconds Written by hand.\n"
                              "# TYPE quorvel_last_success_timestamp_seconds gauge\n"
                              "quorvel_last_success_timestamp_seconds{server=\"" + lastSuccessAt.toUtf8() + "\"} 1765000000\n");
        }
        const Run r = run({QStringLiteral("--server"), origin, QStringLiteral("--json"), QStringLiteral("--prometheus"), metrics});
        QCOMPARE(r.exitCode, 1);
        QVERIFY(r.out.isEmpty());
        QCOMPARE(QString::fromUtf8(r.err),
                 said.replace(QStringLiteral("PORT"), QString::number(QUrl(origin).port())).replace(QStringLiteral("FILE"), metrics));
        const QString labels = "{server=\"" + origin + "\"}";
        QMap<QString, double> expected{{"quorvel_last_test_success" + labels, 0}};
        if (lastSuccessAt == origin)
            expected.insert("quorvel_last_success_timestamp_seconds" + labels, 1765000000);
        compareMetrics(parsedMetrics(metrics), expected);
    }

    // The saved history, without measuring, newest first as the file holds it.
    void historyForms_data()
    {
        QTest::addColumn<QByteArray>("file"); // empty: none
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("said"); // standard output, or the end of standard error
        const QByteArray two = historyText({storedJson, R"({
    "id": "0C8E4A7E-1F2B-4D3C-9A5E-000000000001",
    "date": "2026-11-30T07:05:00Z",
    "latencyMedian": 9,
    "latencyMin": 8.31,
    "latencyMax": 40,
    "jitter": 1.5,
    "download": 250,
    "upload": 9.999
}
)"});
        QTest::newRow("summaries") << two << QStringList{"--history"} << 0
                                   << "Quorvel \u2014 5 Dec 2026, 12:43\nDownload: 93.5 Mbps\nUpload: 12.3 Mbps\n"
                                      "Latency: 15.0 ms median (12.5\u2013121 ms), jitter 3.2 ms\n\n"
                                      "Quorvel \u2014 30 Nov 2026, 07:05\nDownload: 250 Mbps\nUpload: 10.00 Mbps\n"
                                      "Latency: 9.0 ms median (8.3\u201340.0 ms), jitter 1.5 ms\n";
        QTest::newRow("CSV, the header first") << two << QStringList{"--history", "--csv"} << 0
            << csvHeader + "6F1C2A3B-4D5E-4F60-8172-93A4B5C6D7E8,2026-12-05T12:43:35Z,15.04,12.5,120.7,3.21,93.46,12.3,,\n"
                        "0C8E4A7E-1F2B-4D3C-9A5E-000000000001,2026-11-30T07:05:00Z,9,8.31,40,1.5,250,9.999,,\n";
        QTest::newRow("JSON, one array as the file holds it") << two << QStringList{"--history", "--json"} << 0
                                                              << QString::fromUtf8(two);
        QTest::newRow("no history yet, CSV") << QByteArray() << QStringList{"--csv", "--history"} << 0 << csvHeader;
        QTest::newRow("unreadable history") << QByteArray("[oops") << QStringList{"--history"} << 1
                                            << "history.json can't be read as history.\n";
    }
    void historyForms()
    {
        QFETCH(QByteArray, file);
        QFETCH(QStringList, args);
        QFETCH(int, exitCode);
        QFETCH(QString, said);
        QTemporaryDir data;
        if (!file.isEmpty()) {
            QVERIFY(QDir().mkpath(data.filePath("Quorvel")));
            writeAll(data.filePath("Quorvel/history.json"), file);
        }
        const Run r = run(args, 20000, QUORVEL_CLI_PATH, {{"XDG_DATA_HOME", data.path()}, {"TZ", "UTC"}});
        QCOMPARE(r.exitCode, exitCode);
        QCOMPARE(QString::fromUtf8(exitCode == 0 ? r.out : r.err.right(said.size())), said);
        QCOMPARE(readAll(data.filePath("Quorvel/history.json")), file); // read, never written
    }

    // Scheme, host and port only; the origin comes back without a slash.
    void serverOrigins_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("origin"); // empty: refused
        QTest::newRow("local server") << "http://127.0.0.1:8080" << "http://127.0.0.1:8080";
        QTest::newRow("a lone slash") << "https://speed.example.test/" << "https://speed.example.test";
        QTest::newRow("scheme and host in lower case") << "HTTPS://Speed.Example.TEST:8443" << "https://speed.example.test:8443";
        QTest::newRow("ipv6") << "http://[::1]:9000" << "http://[::1]:9000";
        QTest::newRow("no scheme") << "127.0.0.1:8080" << "";
        QTest::newRow("other scheme") << "ftp://127.0.0.1" << "";
        QTest::newRow("no host") << "http://" << "";
        QTest::newRow("a path") << "http://127.0.0.1:1/__down" << "";
        QTest::newRow("query") << "http://127.0.0.1/?a=1" << "";
        QTest::newRow("fragment") << "http://127.0.0.1#top" << "";
        QTest::newRow("user information") << "http://user:secret@127.0.0.1" << "";
        QTest::newRow("port out of range") << "http://127.0.0.1:65536" << "";
        QTest::newRow("not a URL") << "speed test" << "";
    }
    void serverOrigins()
    {
        QFETCH(QString, text);
        QTEST(serverOrigin(text).value_or(QString()), "origin");
    }

    // What the three programs accept and refuse. Accepted: standard output
    // begins with `said`; refused: standard error ends with the program's
    // name, the reason `said` and a pointer to --help.
    void commandLines_data()
    {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("said");
        const QString version = QStringLiteral(" " QUORVEL_VERSION "\n");
        const std::pair<const char *, QString> programs[] = {
            {"quorvel", QUORVEL_WINDOW_PATH}, {"quorvel-cli", QUORVEL_CLI_PATH}, {"quorvel-server", QUORVEL_SERVER_PATH}};
        for (const auto &[name, path] : programs) {
            const auto row = [&, name = name, path = path](const char *what, const QStringList &args, int exitCode,
                                                         const QString &said) {
                QTest::addRow("%s %s", name, what) << path << args << exitCode << said;
            };
            row("--help", {"--help"}, 0, QStringLiteral("Usage: %1 [options]\n").arg(name));
            row("--version", {"--version"}, 0, name + version);
            row("unknown option", {"--fast"}, 2, "Unknown option 'fast'.");
            row("stray word", {"http://127.0.0.1"}, 2, "Unexpected argument 'http://127.0.0.1'.");
            if (QLatin1String(name) == QLatin1String("quorvel-server")) {
                row("both spellings of a value", {"--port=0", "--threads", "8", "--version"}, 0, name + version);
                row("missing value", {"--port"}, 2, "Missing value after '--port'.");
                row("port with trailing letters", {"--port", "80x"}, 2, "--port takes a number from 0 to 65535.");
                row("port above 65535", {"--port=65536"}, 2, "--port takes a number from 0 to 65535.");
                row("zero throttle", {"--throttle=0"}, 2, "--throttle takes a positive number of bytes per second.");
                row("delay above an hour", {"--delay", "3600001"}, 2, "--delay takes milliseconds, at most 3600000.");
                row("no threads", {"--threads", "0"}, 2, "--threads takes a number from 1 to 4096.");
                row("negative socket buffer", {"--socket-buffer", "-1"}, 2, "--socket-buffer takes a number of bytes.");
                row("cert without key", {"--port", "0", "--cert", "c.pem"}, 2, "--cert and --key go together.");
                continue;
            }
            row("both spellings of the server", {"--server=http://[::1]:9000", "--version"}, 0, name + version);
            row("server without a URL", {"--server"}, 2, "Missing value after '--server'.");
            row("server twice", {"--server", "http://127.0.0.1", "--server", "http://127.0.0.1"}, 2,
                "--server given more than once.");
            row("server with a path", {"--server", "http://127.0.0.1:1/__down"}, 2,
                "Not an http or https origin: 'http://127.0.0.1:1/__down'.");
        }
        const QString cli = QUORVEL_CLI_PATH;
        QTest::newRow("quorvel-cli --csv-header") << cli << QStringList{"--csv-header"} << 0 << csvHeader;
        QTest::newRow("quorvel-cli value after a flag") << cli << QStringList{"--json=yes"} << 2 << "Unexpected value after '--json'.";
        QTest::newRow("quorvel-cli live without a file") << cli << QStringList{"--live"} << 2 << "Missing value after '--live'.";
        QTest::newRow("quorvel-cli history with save") << cli << QStringList{"--history", "--save"} << 2
                                                       << "--history prints the saved results; it does not go with --save.";
        QTest::newRow("quorvel-cli prometheus without a file") << cli << QStringList{"--prometheus"} << 2
                                                               << "Missing value after '--prometheus'.";
        QTest::newRow("quorvel-cli live file in a missing folder")
            << cli << QStringList{"--live", "/nonexistent/live.csv"} << 2
            << "Cannot write '/nonexistent/live.csv': No such file or directory.";
        QTest::newRow("quorvel-cli direction alone") << cli << QStringList{"--direction=upload"} << 2
                                                     << "--direction goes with --responsiveness.";
        QTest::newRow("quorvel-cli direction sideways") << cli << QStringList{"--responsiveness", "--direction", "up"} << 2
                                                        << "--direction takes download, upload or both.";
        QTest::newRow("quorvel-cli interval under 50 ms") << cli << QStringList{"--responsiveness", "--interval=0.04"} << 2
                                                          << "--interval takes seconds from 0.05 to 60.";
        QTest::newRow("quorvel-cli responsiveness with csv") << cli << QStringList{"--responsiveness", "--csv"} << 2
                                                             << "--csv does not go with --responsiveness.";
    }
    void commandLines()
    {
        QFETCH(QString, program);
        QFETCH(QStringList, args);
        QFETCH(int, exitCode);
        QFETCH(QString, said);
        const Run r = run(args, 20000, program);
        QCOMPARE(r.exitCode, exitCode);
        const QString name = QFileInfo(program).fileName();
        if (exitCode == 0) {
            QVERIFY2(r.out.startsWith(said.toUtf8()), r.out.constData());
        } else {
            QVERIFY(r.out.isEmpty());
            const QString expected = QStringLiteral("%1: %2\nTry '%1 --help'.\n").arg(name, said);
            QVERIFY2(QString::fromUtf8(r.err).endsWith(expected), r.err.constData());
        }
    }

    // Moments: as soon as the handler is in place (before the event loop
    // runs), once latency requests have begun, during the download.
    void signalCancelsCleanly_data()
    {
        QTest::addColumn<int>("signal");
        QTest::addColumn<int>("afterRequests"); // -1: once the signal is caught
        QTest::addColumn<int>("exitCode");
        QTest::newRow("SIGINT before the event loop runs") << SIGINT << -1 << 130;
        QTest::newRow("SIGINT during latency") << SIGINT << 3 << 130;
        QTest::newRow("SIGINT during download") << SIGINT << 22 << 130;
        QTest::newRow("SIGTERM exited 130, not 143") << SIGTERM << 22 << 143;
    }
    void signalCancelsCleanly()
    {
        QFETCH(int, signal);
        QFETCH(int, afterRequests);
        QFETCH(int, exitCode);
        SpeedTestServer server;
        server.addFault({.path = "/__down", .throttleBytesPerSecond = 200'000});
        QVERIFY(server.start());
        QTemporaryDir dir;
        QFile live(dir.filePath(QStringLiteral("live.csv")));
        QProcess p;
        p.start(QStringLiteral(QUORVEL_CLI_PATH), {QStringLiteral("--server"), QString::fromStdString(server.url()),
                                                   QStringLiteral("--live"), live.fileName()});
        QVERIFY(p.waitForStarted());
        const auto caught = [&] {
            QFile status(QStringLiteral("/proc/%1/status").arg(p.processId()));
            const QByteArray text = status.open(QIODevice::ReadOnly) ? status.readAll() : QByteArray();
            const qsizetype at = text.indexOf("SigCgt:");
            return at >= 0 && (text.mid(at + 7, 17).trimmed().toULongLong(nullptr, 16) >> (signal - 1) & 1) != 0;
        };
        QVERIFY(QTest::qWaitFor(caught, 10000));
        QVERIFY(QTest::qWaitFor([&] { return int(server.requests().size()) > afterRequests; }, 30000));
        // During the download, every latency point is in the file by then,
        // not in a buffer.
        const auto latencyWritten = [&] {
            const bool all = live.open(QIODevice::ReadOnly) && live.readAll().contains("\nlatency,20,");
            live.close();
            return all;
        };
        if (afterRequests > 21)
            QTRY_VERIFY_WITH_TIMEOUT(latencyWritten(), 5000);
        ::kill(pid_t(p.processId()), signal);
        QVERIFY(p.waitForFinished(10000));
        QCOMPARE(p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -2, exitCode);
        QVERIFY(p.readAllStandardOutput().isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestCli)
#include "tst_cli.moc"
