/*
 * Starts real shell and sleep processes and checks their output, exit status and killing. The
 * tests either spawn a child, take its pipes, read lines and then wait for the status, or let
 * Child::output do all of it in one call. Killing is checked down to a process the child itself
 * started, whose state is read from /proc.
 */
#include "rt/child.hpp"
#include "rt/sleep.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <thread>

namespace veldana::rt {
namespace {

using namespace std::chrono_literals;

// The end of the pipe is an ok result that holds no line. An error fails the expectation and also
// ends the loop, so a broken reader cannot spin here.
std::vector<std::string> all_lines(LineReader& r, const CancellationToken& token) {
    std::vector<std::string> out;
    while (true) {
        auto line = r.next_line(token);
        EXPECT_TRUE(line.ok());
        if (!line.ok() || !*line) return out;
        out.push_back(**line);
    }
}

// Gone, or a zombie nobody reaps (a container's init may not).
bool process_ended(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    // The program name stands in parentheses and may itself contain spaces or a ')', so the state
    // is looked for after the last one. In "12 (sh) Z 1" that is index 6, and the state letter is
    // at index 8.
    auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

TEST(Child, LinesKeepCrlfLinesAndAFinalLineWithoutNewlineWhole) {
    CancellationToken token;
    std::string long_line(20000, 'x'); // spans several reads
    auto child = Child::spawn(Command("sh")
                                  .arg("-c")
                                  .arg("printf 'one\\r\\ntwo\\n\\nin\\rside\\r\\n'; printf '%s\\n' "
                                       "\"$LONG\"; printf 'last'; printf 'err\\r\\n' >&2")
                                  .set_env("LONG", long_line));
    ASSERT_TRUE(child.ok()) << child.error().display();
    auto out = child->take_stdout();
    auto err = child->take_stderr();
    // A '\r' is dropped only right before a newline, so the one inside "in\rside" stays. Reading
    // stdout to its end first works because the five bytes on stderr fit in the pipe meanwhile.
    EXPECT_EQ(all_lines(*out, token), (std::vector<std::string>{"one", "two", "", "in\rside", long_line, "last"}));
    EXPECT_EQ(all_lines(*err, token), (std::vector<std::string>{"err"}));
    auto status = child->wait(token);
    ASSERT_TRUE(status.ok());
    EXPECT_TRUE(status->success());
}

TEST(Child, EnvironmentWorkingFolderAndExitStatus) {
    CancellationToken token;
    ::setenv("VELDANA_CHILD_TEST_DROP", "x", 1);
    auto dir = std::filesystem::temp_directory_path();
    // The shell's ${NAME-unset} prints "unset" only if the variable is absent, not if it is empty,
    // so the output proves a real removal.
    auto out = Child::output(Command("sh")
                                 .arg("-c")
                                 .arg("echo \"$FOO\"; pwd; echo \"${VELDANA_CHILD_TEST_DROP-unset}\"; "
                                      "echo oops >&2; exit 3")
                                 .set_env("FOO", "bar baz")
                                 .remove_env("VELDANA_CHILD_TEST_DROP")
                                 .working_dir(dir),
                             token);
    ::unsetenv("VELDANA_CHILD_TEST_DROP");
    ASSERT_TRUE(out.ok()) << out.error().display();
    // The temporary folder may be reached through a link, and pwd can print the resolved path.
    EXPECT_EQ(out->stdout_text, "bar baz\n" + std::filesystem::canonical(dir).string() + "\nunset\n");
    EXPECT_EQ(out->stderr_text, "oops\n");
    EXPECT_EQ(out->status.code, 3);
    EXPECT_EQ(out->status.display(), "exit code 3");

    // A program that cannot be found fails in spawn itself, as an Io error, and never becomes an
    // exit status.
    auto missing = Child::spawn(Command("veldana-no-such-program"));
    ASSERT_FALSE(missing.ok());
    EXPECT_TRUE(missing.error().is(AppError::Variant::Io));
    EXPECT_NE(missing.error().display().find("No such file"), std::string::npos) << missing.error().display();
}

TEST(Child, KillReachesTheGrandchild) {
    CancellationToken token;
    // The shell starts a grandchild, reports its id and waits for it.
    auto child = Child::spawn(Command("sh").arg("-c").arg("sleep 30 & echo $!; wait"));
    ASSERT_TRUE(child.ok());
    auto out = child->take_stdout();
    auto line = out->next_line(token);
    // The printed id also proves that the grandchild has been started, so the checks below do not
    // race with the shell.
    ASSERT_TRUE(line.ok() && *line);
    pid_t grandchild = std::stoi(**line);
    EXPECT_FALSE(process_ended(grandchild));
    EXPECT_TRUE(child->try_wait().value() == std::nullopt);

    ASSERT_TRUE(child->kill().ok());
    auto status = child->wait(token);
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(status->signal, SIGKILL);
    // The grandchild is not this process's own child, so wait() cannot report its end; its state
    // is polled instead.
    for (auto until = std::chrono::steady_clock::now() + 2s;
         !process_ended(grandchild) && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(process_ended(grandchild));
    EXPECT_TRUE(child->kill().ok()) << "killing an ended child is no failure";
    // The grandchild inherited the write end of stdout. If it had survived, this read would block
    // rather than find the end.
    EXPECT_EQ(out->next_line(token).value(), std::nullopt) << "the pipe ends with the group";
}

TEST(Child, CancelledOutputKillsTheProgram) {
    CancellationToken token;
    auto start = std::chrono::steady_clock::now();
    std::jthread canceller([&] {
        std::this_thread::sleep_for(30ms);
        token.cancel();
    });
    auto out = Child::output(Command("sleep").arg("30"), token);
    ASSERT_FALSE(out.ok());
    EXPECT_TRUE(out.error().is(AppError::Variant::Cancelled));
    // Killed, not waited for: far below the program's own 30 s, with room for any load.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

} // namespace
} // namespace veldana::rt
