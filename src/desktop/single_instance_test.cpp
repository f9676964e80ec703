#include "desktop/single_instance.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDataStream>

#include "desktop/test_home.h"
#include "desktop/test_qt.h"

namespace orvel::desktop {
namespace {

using testing::SpinUntil;
using testing::TestHome;

// Forward blocks while the server needs the event loop: run it on another thread.
bool forwardFromThread(const QString& path, const QStringList& args) {
  bool done = false, forwarded = false;
  std::thread t([&] {
    forwarded = SingleInstance::Forward(path, args);
    done = true;
  });
  SpinUntil([&] { return done; });
  t.join();
  return forwarded;
}

TEST(SingleInstanceTest, SecondLaunchHandsItsArgumentsToTheFirst) {
  TestHome home;
  auto path = SingleInstance::DefaultSocketPath();
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(path->toStdString(), home.Abs(".orvel/run/desktop.sock"));
  EXPECT_FALSE(forwardFromThread(*path, {"orvel-desktop"}));  // nobody listens yet

  SingleInstance first;
  ASSERT_TRUE(first.Listen(*path));
  QList<QStringList> received;
  QObject::connect(&first, &SingleInstance::argumentsReceived,
                   [&](const QStringList& args) { received << args; });
  const QStringList args{"orvel-desktop", "--minimized", "orvel://callback?key=k&state=s"};
  EXPECT_TRUE(forwardFromThread(*path, args));
  ASSERT_TRUE(SpinUntil([&] { return !received.isEmpty(); }));
  EXPECT_EQ(received.first(), args);
}

TEST(SingleInstanceTest, RefusesAChannelDirectoryOthersCanEnter) {
  TestHome home;
  home.Mkdir(".orvel/run");
  chmod(home.Abs(".orvel/run").c_str(), 0755);
  auto path = SingleInstance::DefaultSocketPath();
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().message(), home.Abs(".orvel/run") + " is not a private directory");

  home.Mkdir("run");
  setenv("XDG_RUNTIME_DIR", home.Abs("run").c_str(), 1);
  path = SingleInstance::DefaultSocketPath();
  ASSERT_TRUE(path);
  EXPECT_EQ(path->toStdString(), home.Abs("run/orvel/desktop.sock"));
  struct stat st {};
  ASSERT_EQ(stat(home.Abs("run/orvel").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// A peer of another user that reaches the socket (here through a directory open to all) is
// dropped before it can hand over anything.
TEST(SingleInstanceTest, DropsAPeerOfAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  TestHome home;
  home.Mkdir("open");
  chmod(home.path().c_str(), 0755);
  chmod(home.Abs("open").c_str(), 0777);
  const QString path = QString::fromStdString(home.Abs("open/desktop.sock"));
  SingleInstance first;
  ASSERT_TRUE(first.Listen(path));
  chmod(home.Abs("open/desktop.sock").c_str(), 0777);
  int received = 0;
  QObject::connect(&first, &SingleInstance::argumentsReceived, [&] { ++received; });

  QByteArray message;
  {
    QDataStream out(&message, QIODevice::WriteOnly);
    out << QStringList{"orvel-desktop", "orvel://callback?key=stolen&state=s"};
  }
  QByteArray frame;
  {
    QDataStream out(&frame, QIODevice::WriteOnly);
    out << static_cast<quint32>(message.size());
  }
  frame += message;
  auto sendAs = [&](uid_t uid) {
    const pid_t pid = fork();
    if (pid == 0) {
      if (uid != 0 && setuid(uid) != 0) _exit(2);
      int fd = socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.toUtf8().constData());
      if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) _exit(3);
      if (write(fd, frame.constData(), frame.size()) != frame.size()) _exit(4);
      char ack = 0;
      _exit(read(fd, &ack, 1) == 1 ? 0 : 5);
    }
    int status = 0;
    SpinUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; });
    return WEXITSTATUS(status);
  };
  EXPECT_EQ(sendAs(65534), 5);  // connected, but dropped without an answer
  EXPECT_EQ(received, 0);
  EXPECT_EQ(sendAs(0), 0);  // the same bytes from our own user are taken
  EXPECT_TRUE(SpinUntil([&] { return received == 1; }));
}

}  // namespace
}  // namespace orvel::desktop
