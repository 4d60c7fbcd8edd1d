// The Linux bodies of the desktop program's platform interfaces that need no display: the
// single-instance socket, the administrator relaunch (through a stand-in pkexec) and the opener
// (through a stand-in xdg-open). Stand-ins are small shell scripts that record what they got.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include "opener_linux.hpp"
#include "privilege_linux.hpp"
#include "runtime/testing/recording_emitter.hpp"
#include "single_instance.hpp"
#include "tests/support/local_http_server.hpp"
#include "tests/support/other_user.hpp"
#include "tests/support/program_runner.hpp"
#include "update/update_manager.hpp"
#include "view_environment.hpp"

namespace vek {
namespace {

namespace fs = std::filesystem;
using linux_shell::SingleInstance;

// The process id keeps two test runs on one machine from meeting on the same socket, and the label
// keeps the tests of one run apart.
std::string unique_id(const char* what) {
  return "sh.test." + std::string(what) + "." + std::to_string(::getpid());
}

// A failed ASSERT leaves only this helper, not the test that called it, and it compiles only
// because the helper returns void.
void write_script(const fs::path& path, const std::string& body) {
  ASSERT_TRUE(lyr::test::write_file(path, "#!/bin/sh\n" + body));
  ::chmod(path.c_str(), 0755);
}

// Only text ended by a newline counts as a line: "a\nb" gives just "a", while an empty line in the
// middle is kept as an empty string.
std::vector<std::string> lines(const fs::path& file) {
  std::vector<std::string> out;
  std::string text = lyr::test::read_text(file);
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') {
      out.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

// The running copy's loop in small: the listener is non-blocking, so a start is accepted once the
// descriptor shows one waiting (an accept before the start connects would find nothing).
std::string next_message(const SingleInstance& instance) {
  // Ten seconds bound the wait, so a start that never connects gives an empty string and a failed
  // comparison instead of a test that hangs.
  pollfd pfd{instance.fd(), POLLIN, 0};
  if (::poll(&pfd, 1, 10'000) <= 0) return "";
  return instance.accept_message();
}

TEST(SingleInstance, SecondStartHandsOverAndTheFirstHearsFocus) {
  const auto id = unique_id("focus");
  auto first = SingleInstance::acquire(id, false, std::chrono::seconds(1));
  ASSERT_TRUE(first.ok() && first->has_value());
  // The first copy has to listen on another thread, because the second acquire below talks to it
  // and blocks this one meanwhile.
  auto heard = std::async(std::launch::async, [&] { return next_message(**first); });
  auto second = SingleInstance::acquire(id, false, std::chrono::seconds(10));
  ASSERT_TRUE(second.ok());
  // Success without a value is the hand-over: another copy holds the name and has been told, so
  // this start should end.
  EXPECT_FALSE(second->has_value());
  EXPECT_EQ(heard.get(), "focus");
}

TEST(SingleInstance, RelaunchedCopyWaitsForTheFirstToGo) {
  const auto id = unique_id("relaunch");
  auto first = SingleInstance::acquire(id, false, std::chrono::seconds(1));
  ASSERT_TRUE(first.ok() && first->has_value());
  // Held in an optional so that the thread below can end the first copy's life with reset() while
  // the test goes on.
  std::optional<SingleInstance> holder = std::move(**first);
  auto heard = std::async(std::launch::async, [&] {
    std::string message = next_message(*holder);
    // The name stays taken for a while after the message is heard, so that the relaunched copy
    // really has to wait for it.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    holder.reset();  // the first copy exits
    return message;
  });
  const auto started = std::chrono::steady_clock::now();
  auto root_copy = SingleInstance::acquire(id, true, std::chrono::seconds(10));
  ASSERT_TRUE(root_copy.ok());
  EXPECT_TRUE(root_copy->has_value()) << "the relaunched copy must not hand over";
  EXPECT_EQ(heard.get(), "relaunched");
  // The 300 ms hold begins only once the relaunched copy has spoken, so a shorter time here would
  // mean it got the name while the first copy still held it. The limit of 250 leaves some slack.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(250));
}

TEST(SingleInstance, RelaunchedCopyWaitIsBounded) {
  const auto id = unique_id("bounded");
  auto first = SingleInstance::acquire(id, false, std::chrono::seconds(1));
  ASSERT_TRUE(first.ok() && first->has_value());
  std::atomic<bool> stop{false};
  // Only the answering thread touches this list until join() returns, so it needs no lock.
  std::vector<std::string> heard;
  std::thread answer([&] {
    while (!stop) {
      pollfd pfd{(*first)->fd(), POLLIN, 0};
      // The 50 ms limit on each poll lets the loop notice the stop flag soon after the test sets
      // it, even when nobody connects.
      if (::poll(&pfd, 1, 50) > 0) heard.push_back((*first)->accept_message());
    }
  });
  // The first copy answers but never goes away, so this call can end only by running out of its
  // 400 ms.
  auto root_copy = SingleInstance::acquire(id, true, std::chrono::milliseconds(400));
  stop = true;
  answer.join();
  ASSERT_TRUE(root_copy.ok());
  EXPECT_FALSE(root_copy->has_value());  // gave up waiting: handed over like a second start
  EXPECT_EQ(heard, (std::vector<std::string>{"relaunched", "focus"}));
}

TEST(AdminRelaunchCommand, ArgumentVectorWithEveryValueWhole) {
  // XAUTHORITY is left out on purpose of this table, and UNRELATED is put in: the first must be
  // derived from HOME, the second must not reach the new copy.
  const std::map<std::string, std::string> env = {{"DISPLAY", ":0"},
                                                  {"HOME", "/home/o'neil \"q\""},
                                                  {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/x"},
                                                  {"VEK_CLIENT_LOG_DIR", "/tmp/a b\\c"},
                                                  {"UNRELATED", "x"}};
  const auto lookup = [&](const char* name) -> std::optional<std::string> {
    const auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  const auto command =
      linux_shell::admin_relaunch_command("/usr/bin/pkexec", "/opt/my app/it's \"here\"/tessaline",
                                          "/work dir/'x'", {"--automation", "a b"}, lookup);
  // Each element reaches the new process as one argument with no shell in between, so spaces,
  // quotes and backslashes stand unescaped. The "--" ends the options of env, after which come the
  // NAME=value pairs, then the program and its own arguments.
  EXPECT_EQ(command,
            (std::vector<std::string>{
                "/usr/bin/pkexec", "/usr/bin/env", "--chdir=/work dir/'x'", "--", "DISPLAY=:0",
                "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/x", "HOME=/home/o'neil \"q\"",
                "VEK_CLIENT_LOG_DIR=/tmp/a b\\c", "XAUTHORITY=/home/o'neil \"q\"/.Xauthority",
                "VEK_ADMIN_RELAUNCH_ATTEMPTED=1", "/opt/my app/it's \"here\"/tessaline",
                "--automation", "a b"}));
}

// Plays the running copy: it holds the single-instance socket and registers its descriptor, so
// that a program started by relaunch_with has something to announce itself to.
class RelaunchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.valid());
    auto instance = SingleInstance::acquire(id_, false, std::chrono::seconds(1));
    ASSERT_TRUE(instance.ok() && instance->has_value());
    instance_.emplace(std::move(**instance));
    linux_shell::set_current_single_instance_fd(instance_->fd());
  }
  // Runs before the members are destroyed, so the registered number is withdrawn while the
  // descriptor is still open and cannot later point at an unrelated file.
  void TearDown() override { linux_shell::set_current_single_instance_fd(-1); }

  lyr::test::TempDir tmp_;
  std::string id_ = unique_id("pkexec");
  std::optional<SingleInstance> instance_;
  // Members are built in the order they are declared, so this must stay below tmp_, whose path it
  // uses.
  fs::path log_ = tmp_.path() / "relaunch.log";
};

TEST_F(RelaunchTest, RefusedOrCancelledPromptIsTheError) {
  const fs::path refused = tmp_.path() / "pkexec-refused";
  write_script(refused,
               "echo 'Error executing command as another user: Not authorized' >&2\nexit 127\n");
  auto status = linux_shell::relaunch_with({refused.string(), "/usr/bin/true"}, log_);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(),
            "administrator privilege request failed: Error executing command as another user: Not "
            "authorized");

  const fs::path silent = tmp_.path() / "pkexec-silent";
  write_script(silent, "exit 126\n");
  status = linux_shell::relaunch_with({silent.string()}, log_);
  ASSERT_FALSE(status.ok());
  // With nothing printed there is nothing to append, so the message is the fixed part alone, with
  // no dangling colon.
  EXPECT_EQ(status.error().message(), "administrator privilege request failed");
}

TEST_F(RelaunchTest, NewCopyGetsItsFolderVariablesAndArgumentsWhole) {
  // The stand-in pkexec runs its arguments as given; the "program" records what it got and
  // announces itself on the single-instance socket as a relaunched copy does.
  const fs::path pkexec = tmp_.path() / "pkexec";
  // The quoted "$@" passes every argument on unsplit, so any damage seen in the record comes from
  // the code under test.
  write_script(pkexec, "exec \"$@\"\n");
  const fs::path dir = tmp_.path() / "it's a \"dir\"";
  fs::create_directories(dir);
  const fs::path record = tmp_.path() / "record";
  const fs::path program = dir / "tessa line";
  // The record is written before the socket is contacted, so it is complete by the time the
  // announcement is heard. The leading byte of the socket name is cut off and spelled as an escape
  // for Python, since a shell script cannot carry a zero byte in an argument. The final recv keeps
  // the program alive until it is answered or the connection closes.
  write_script(program,
               "{ pwd; echo \"$VEK_ADMIN_RELAUNCH_ATTEMPTED\"; echo \"$DISPLAY\"; "
               "for a in \"$@\"; do echo \"$a\"; done; } > '" +
                   record.string() +
                   "'\n"
                   "exec /usr/bin/python3 -c \"import socket; s=socket.socket(socket.AF_UNIX); "
                   "s.connect('\\0" +
                   SingleInstance::socket_name(id_).substr(1) +
                   "'); s.sendall(b'relaunched\\n'); "
                   "s.recv(3)\"\n");
  // Only DISPLAY is known here; every other variable the command asks for counts as unset.
  const auto lookup = [](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == "DISPLAY") return std::string(":7");
    return std::nullopt;
  };
  const auto command = linux_shell::admin_relaunch_command(
      pkexec.string(), program, dir, {"--automation", "two words", "$(touch /tmp/sh-pwned)"},
      lookup);
  ASSERT_TRUE(linux_shell::relaunch_with(command, log_).ok()) << lyr::test::read_text(log_);
  // The lines follow the script's order: working folder, relaunch marker, DISPLAY, then one line
  // for each argument.
  EXPECT_EQ(lines(record), (std::vector<std::string>{dir.string(), "1", ":7", "--automation",
                                                     "two words", "$(touch /tmp/sh-pwned)"}));
  // This file would exist if any shell on the way had expanded the last argument instead of
  // passing it on as text.
  EXPECT_FALSE(fs::exists("/tmp/sh-pwned"));
}

// In a shared temporary folder anyone may make the relaunch log first: root's output must not
// go into another user's file, and the prompt's error still comes back.
TEST_F(RelaunchTest, LogMadeInAdvanceByAnotherUserIsLeftAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "plays another user: needs root";
  const fs::path shared = tmp_.path() / "shared";
  // Mode 01777 is that of /tmp: everyone may create files, but the sticky bit lets only a file's
  // owner, the folder's owner or root remove or rename them.
  ASSERT_TRUE(lyr::test::make_dir(shared, 0, 01777));
  const fs::path log = shared / "tessaline-admin-relaunch.log";
  const fs::path refused = tmp_.path() / "pkexec-refused";
  write_script(refused, "echo 'Not authorized' >&2\nexit 127\n");
  const fs::path elsewhere = tmp_.path() / "strangers-file";
  for (const bool hard_link : {false, true}) {
    SCOPED_TRACE(hard_link ? "hard link to another file" : "another user's file");
    // Clears the log of the previous pass, since link() fails when the new name already exists.
    fs::remove(log);
    if (hard_link) {
      ASSERT_TRUE(lyr::test::write_file(elsewhere, "kept\n"));
      // The linked file belongs to root, so its owner looks right; only the link count of 2 shows
      // that it also has another name.
      ASSERT_EQ(::link(elsewhere.c_str(), log.c_str()), 0);
    } else {
      ASSERT_TRUE(lyr::test::write_file(log, "kept\n"));
      ASSERT_TRUE(lyr::test::give_to(log, lyr::test::kStrangerUid));
      ::chmod(log.c_str(), 0666);
    }
    auto status = linux_shell::relaunch_with({refused.string()}, log);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().message(), "administrator privilege request failed: Not authorized");
    // Unchanged content shows that the log was neither truncated nor appended to, although root
    // could have written to it.
    EXPECT_EQ(lyr::test::read_text(log), "kept\n");
  }
}

TEST(XdgOpener, EachTextIsOneArgumentAndFailuresCarryTheHandlersText) {
  lyr::test::TempDir tmp;
  const fs::path record = tmp.path() / "record";
  const fs::path fake = tmp.path() / "xdg-open";
  // The first redirection starts a new record for each run and the others append to it. The script
  // then picks its ending from the address: fail* prints a reason and exits with 3, quiet* exits
  // with 4 and prints nothing.
  write_script(fake, "id -u > '" + record.string() + "'\nfor a in \"$@\"; do echo \"$a\" >> '" +
                         record.string() +
                         "'; done\n"
                         "case \"$1\" in fail*) echo 'no method available for opening it' >&2; "
                         "exit 3;; quiet*) exit 4;; esac\n");
  XdgOpener opener(fake.string(), std::nullopt);
  ASSERT_TRUE(opener.open("https://example.com/?q=a b;$(id)&x='y'").ok());
  // Exactly two lines, the user id and the whole address: a split at the space or a run of $(id)
  // would change the second or add more.
  EXPECT_EQ(lines(record), (std::vector<std::string>{std::to_string(::geteuid()),
                                                     "https://example.com/?q=a b;$(id)&x='y'"}));
  auto failed = opener.open("fail://x");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "no method available for opening it");
  auto quiet = opener.open("quiet://x");
  ASSERT_FALSE(quiet.ok());
  // Without any text from the handler, the message falls back to the exit status.
  EXPECT_EQ(quiet.error().message(), "xdg-open exited with status 4");
}

TEST(XdgOpener, RunsAsTheDesktopUserWhenRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  lyr::test::TempDir tmp;
  ::chmod(tmp.path().c_str(), 0777);
  const fs::path record = tmp.path() / "record";
  const fs::path fake = tmp.path() / "xdg-open";
  write_script(fake, "id -u > '" + record.string() + "'\n");
  XdgOpener opener(fake.string(), 65534);
  EXPECT_EQ(opener.command_line("u")[0], "/usr/sbin/runuser");
  ASSERT_TRUE(opener.open("https://example.com").ok());
  EXPECT_EQ(lines(record), std::vector<std::string>{"65534"});
}

// The program tunes its own web view through the environment; the user's browser, started
// through xdg-open, must not run with the JIT off and WebKit's allocator swapped, nor lose what
// the user set himself.
TEST(XdgOpener, TheHandlerGetsTheUsersEnvironmentNotTheViewsSettings) {
  const std::vector<std::pair<std::string, const char*>> users_own = {{"JSC_useJIT", "true"},
                                                                      {"VEK_TEST_MARKER", "kept"}};
  const std::vector<std::string> ours = {"WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", "GDK_GL",
                                         "Malloc"};
  // A value set from outside would be the user's own and would rightly reach the handler, so the
  // checks below would prove nothing.
  for (const std::string& name : ours) {
    if (std::getenv(name.c_str()) != nullptr) GTEST_SKIP() << name << " is set for this test run";
  }
  // These must be set before the tuning call, since the test is about values that are already
  // there when it runs.
  for (const auto& [name, value] : users_own) ::setenv(name.c_str(), value, 1);
  linux_shell::tune_view_environment();
  EXPECT_STREQ(std::getenv("GDK_GL"), "disable");
  EXPECT_STREQ(std::getenv("Malloc"), "1");
  EXPECT_STREQ(std::getenv("JSC_useJIT"), "true");  // the user's own value wins

  lyr::test::TempDir tmp;
  const fs::path record = tmp.path() / "record";
  const fs::path fake = tmp.path() / "xdg-open";
  write_script(fake, "env | sort > '" + record.string() + "'\n");
  XdgOpener opener(fake.string(), std::nullopt);
  ASSERT_TRUE(opener.open("https://example.com").ok());
  const auto seen = lines(record);
  const auto has = [&](const std::string& entry) {
    return std::find(seen.begin(), seen.end(), entry) != seen.end();
  };
  for (const std::string& name : ours) {
    EXPECT_TRUE(std::none_of(seen.begin(), seen.end(), [&](const std::string& e) {
      // The "=" ends the name, so a longer variable that merely begins with the same letters does
      // not count.
      return e.starts_with(name + "=");
    })) << name;
  }
  EXPECT_TRUE(has("JSC_useJIT=true"));
  EXPECT_TRUE(has("VEK_TEST_MARKER=kept"));
  // An unrelated variable must survive too, which rules out a handler started with an emptied
  // environment.
  EXPECT_TRUE(has("PATH=" + std::string(std::getenv("PATH"))));

  // The environment belongs to the whole test process: a Malloc left behind would make the next
  // test skip itself.
  for (const std::string& name : ours) ::unsetenv(name.c_str());
  for (const auto& [name, value] : users_own) ::unsetenv(name.c_str());
}

// The window's own process keeps WebKit's allocator (it starts as the library loads), so the
// program stops its scavenger by the library's switch, which is not in WebKit's public interface:
// a WebKit without it would silently bring back up to ten wake-ups a second at rest.
TEST(ViewSettings, WebKitStillHasTheSwitchForItsAllocatorsScavenger) {
  if (std::getenv("Malloc") != nullptr) GTEST_SKIP() << "Malloc is set for this test run";
  linux_shell::tune_view_environment();
  EXPECT_TRUE(linux_shell::stop_allocator_scavenger_here());
  for (const char* name :
       {"WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", "GDK_GL", "JSC_useJIT", "Malloc"}) {
    ::unsetenv(name);
  }
}

// The program runs as root for a desktop user, and the handler runs as that user: it must be
// able to read the installer root downloaded into its private folder.
TEST(XdgOpener, TheDesktopUsersHandlerReadsTheDownloadedInstaller) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  lyr::test::LocalHttpServer server;
  server.server().Get("/files/setup.deb", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("installer bytes", "application/octet-stream");
  });
  ASSERT_TRUE(server.start());
  // Two folders with different rights: the handler must write its records here, but needs only to
  // pass through the one that holds the updates.
  lyr::test::TempDir records;
  ::chmod(records.path().c_str(), 0777);
  lyr::test::TempDir temp;
  ::chmod(temp.path().c_str(), 0755);  // as /tmp lets everyone reach the updates folder
  const fs::path copy = records.path() / "copy";
  const fs::path fake = records.path() / "xdg-open";
  // Opens the file as a handler does: by reading it.
  write_script(fake, "id -u > '" + (records.path() / "uid").string() + "'\ncat \"$1\" > '" +
                         copy.string() + "'\n");

  UpdateManager updates(temp.path() / "vek-updates");
  // This comes before download(), which takes no address itself; launch_installer() comes last,
  // when there is a file to open.
  updates.record_check(UpdateInfoPayload{"0.3.1-beta", "0.3.2", server.url("/files/setup.deb")});
  testing::RecordingEmitter progress;
  ASSERT_TRUE(updates.download(progress).ok());
  XdgOpener opener(fake.string(), 65534);
  auto launched = updates.launch_installer(opener);
  ASSERT_TRUE(launched.ok()) << launched.error().to_string();
  // The id matters as much as the bytes: root can read any private file, so a copy made as root
  // would prove nothing.
  EXPECT_EQ(lines(records.path() / "uid"), std::vector<std::string>{"65534"});
  EXPECT_EQ(lyr::test::read_text(copy), "installer bytes");
}

}  // namespace
}  // namespace vek
