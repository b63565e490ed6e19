// The program's two self-test switches, run as the real maelstrand-transfer process: exit
// status and output, with a window platform and without one.
#include <QTest>

#include <sys/wait.h>

#include <map>

#include "client_gui/tests/support/gui_fixture.h"

using namespace maelstrand::gui::test;
using namespace std::chrono_literals;

namespace {

struct Run {
    int code = -1;  // -1: killed by a signal or still running
    std::string out;
    std::string err;
};

Run run_client(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    args.insert(args.begin(), MAELSTRAND_GUI_BIN);
    ChildProcess process(std::move(args), std::move(env));
    auto status = process.wait(30s);
    Run run;
    if (status && WIFEXITED(*status))
        run.code = WEXITSTATUS(*status);
    else if (status)
        run.code = 128 + WTERMSIG(*status);
    run.out = process.stdout_text();
    run.err = process.stderr_text();
    return run;
}

// No window platform at all: an X server that is not there.
const std::map<std::string, std::string> NO_DISPLAY = {{"QT_QPA_PLATFORM", "xcb"},
                                                       {"DISPLAY", ":987654"}};

}  // namespace

class TestGuiSelfTest : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    void self_test_exits_zero_silently() {
        Run run = run_client({"--self-test"}, {{"QT_QPA_PLATFORM", "offscreen"}});
        QCOMPARE(run.code, 0);
        QCOMPARE(run.out, std::string());
    }

    void dnd_self_test_reports_ok() {
        Run run = run_client({"--dnd-self-test"}, {{"QT_QPA_PLATFORM", "offscreen"}});
        QCOMPARE(run.code, 0);
        QCOMPARE(run.out, std::string("dnd-self-test ok\n"));
    }

    void dnd_self_test_wins_when_both_are_given() {
        Run run =
            run_client({"--self-test", "--dnd-self-test"}, {{"QT_QPA_PLATFORM", "offscreen"}});
        QCOMPARE(run.code, 0);
        QCOMPARE(run.out, std::string("dnd-self-test ok\n"));
    }

    void both_fail_without_a_window_platform() {
        for (const char* flag : {"--self-test", "--dnd-self-test"}) {
            Run run = run_client({flag}, NO_DISPLAY);
            QVERIFY2(run.code != 0, flag);
            QCOMPARE(run.out, std::string());
            QVERIFY(!run.err.empty());
        }
    }
};

QTEST_GUILESS_MAIN(TestGuiSelfTest)
#include "test_gui_self_test.moc"
