// Desktop client transfer benchmark: a relay process and two windows in this process (one GUI
// thread serves both), one large file sent from one to the other through the relay and then
// directly, each compared with the same transfer between two bare sessions in the same run.
//
// While a window transfer runs, a timer on the GUI thread ticks every 5 ms and the largest gap
// between two ticks is the GUI thread's longest stall: how long a click or a repaint could have
// waited. The event loop runs as a user's would (no test sleeps in it).
//
// Usage: bench_gui_transfer [--mib 1024]
#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <string>

#include "client_gui/tests/support/paired_apps.h"
#include "session/session.h"
#include "state/local_files.h"
#include "tests/support/figures.h"
#include "tests/support/files.h"
#include "tests/support/pairing.h"
#include "tests/support/process.h"
#include "tests/support/transfer_runs.h"

using namespace maelstrand;
using namespace std::chrono;
namespace fs = std::filesystem;
namespace gt = maelstrand::gui::test;

namespace {

struct Run {
    double seconds = 0;
    double longest_stall_ms = 0;
    bool intact = false;
};

double megabytes_per_second(std::int64_t size, double seconds) {
    return static_cast<double>(size) / 1e6 / seconds;
}

// The same file between two bare sessions: what the engine does without a window.
double engine_seconds(const std::string& relay_url, const SessionOptions& receiver,
                      const test::PayloadFolder& files) {
    test::PairedClients pair(relay_url, {}, receiver);
    test::ReceivedFile received = test::send_and_receive(pair, files.source, files.received, 30min);
    if (received.outcome.type != "received")
        throw std::runtime_error("engine transfer failed:\n" + pair.bob().events.dump());
    pair.stop();
    fs::remove(received.outcome.payload["path"].get<std::string>());
    return received.seconds_from_send;
}

// Runs the event loop until `done` holds, checking every 50 ms.
void run_until(const std::function<bool()>& done, milliseconds timeout) {
    QEventLoop loop;
    QTimer check;
    QObject::connect(&check, &QTimer::timeout, &loop, [&] {
        if (done())
            loop.quit();
    });
    QTimer::singleShot(timeout, &loop, &QEventLoop::quit);
    check.start(50);
    loop.exec();
    if (!done())
        throw std::runtime_error("the window transfer did not end in time");
}

Run window_run(const std::string& relay_url, const SessionOptions& receiver,
               const test::PayloadFolder& files) {
    gt::PairedApps pair(relay_url, relay_url, {}, receiver);
    gui::MaelstrandApp& alice = pair.alice().app();
    gui::MaelstrandApp& bob = pair.bob().app();

    QElapsedTimer clock;
    qint64 last_tick = 0;
    qint64 longest_gap = 0;
    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        const qint64 now = clock.nsecsElapsed();
        longest_gap = std::max(longest_gap, now - last_tick);
        last_tick = now;
    });

    const auto started = steady_clock::now();
    clock.start();
    ticker.start(5);
    const std::string id = alice._send_file(path_to_utf8(files.source));
    run_until(
        [&] {
            const std::string status = gt::transfer_status(bob, id);
            return status == "Received" || status == "Failed" || status == "Canceled";
        },
        30min);
    ticker.stop();
    Run run;
    run.seconds = duration<double>(steady_clock::now() - started).count();
    run.longest_stall_ms = static_cast<double>(longest_gap) / 1e6;
    const fs::path saved = fs::u8path(gt::transfer_row(bob, id).path);
    run.intact = gt::transfer_status(bob, id) == "Received" &&
                 test::file_sha256(saved) == test::file_sha256(files.source);
    fs::remove(saved);
    return run;
}

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    try {
        const std::int64_t mib = test::int_option(argc, argv, "--mib", 1024);
        const std::int64_t size = mib * test::MiB;
        QApplication application(argc, argv);
        test::PayloadFolder files(size);
        test::RelayProcess relay;
        bool intact = true;
        const struct {
            const char* name;
            SessionOptions receiver;
        } modes[] = {{"relay", test::relay_only_options()}, {"direct", {}}};
        std::printf("%lld MiB from one desktop client to another on loopback\n",
                    static_cast<long long>(mib));
        for (const auto& mode : modes) {
            const double engine = engine_seconds(relay.url(), mode.receiver, files);
            const Run window = window_run(relay.url(), mode.receiver, files);
            intact = intact && window.intact;
            std::printf(
                "%-6s windows %.1f MB/s (%.2f s), bare sessions %.1f MB/s (%.2f s), "
                "windows / sessions = %.3f; GUI thread's longest stall %.1f ms; received file %s\n",
                mode.name, megabytes_per_second(size, window.seconds), window.seconds,
                megabytes_per_second(size, engine), engine, engine / window.seconds,
                window.longest_stall_ms, window.intact ? "identical" : "DIFFERENT");
        }
        return intact ? 0 : 1;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "bench_gui_transfer: %s\n", error.what());
        return 1;
    }
}
