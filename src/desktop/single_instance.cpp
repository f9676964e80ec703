#include "desktop/single_instance.h"

#include <QDataStream>
#include <QLocalSocket>
#include <QVariant>

#include "platform/files.h"
#include "platform/local_peer.h"
#include "state/state.h"

namespace orvel::desktop {
namespace {

constexpr char kAck = '\x06';
// A forwarded argument list is small; anything bigger is not a launch of ours.
constexpr qint64 kMaxMessage = 64 * 1024;

bool peerIsUs(const QLocalSocket& socket) {
  auto uid = platform::LocalPeerUserId(static_cast<int>(socket.socketDescriptor()));
  return uid && *uid == platform::CurrentUserId();
}

}  // namespace

Result<QString> SingleInstance::DefaultSocketPath() {
  std::string dir;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime == '/') {
    dir = std::string(runtime) + "/orvel";
  } else {
    // A folder of its own: the state directory may predate the rule that makes it private.
    (void)platform::MakeDirs(state::OrvelDir(), state::kStateDirMode);
    dir = state::OrvelDir() + "/run";
  }
  if (auto st = platform::EnsurePrivateDir(dir); !st) return Fail(st.error());
  return QString::fromStdString(dir + "/desktop.sock");
}

bool SingleInstance::Forward(const QString& path, const QStringList& args, int timeout_ms) {
  QLocalSocket socket;
  socket.connectToServer(path);
  if (!socket.waitForConnected(timeout_ms) || !peerIsUs(socket)) return false;
  QByteArray message;
  {
    QDataStream out(&message, QIODevice::WriteOnly);
    out << args;
  }
  QByteArray frame;
  {
    QDataStream out(&frame, QIODevice::WriteOnly);
    out << static_cast<quint32>(message.size());
  }
  socket.write(frame + message);
  if (!socket.waitForBytesWritten(timeout_ms)) return false;
  // The first copy answers once it has the arguments; without that the launch is not handed on.
  if (!socket.waitForReadyRead(timeout_ms)) return false;
  return socket.read(1) == QByteArray(1, kAck);
}

Status SingleInstance::Listen(const QString& path) {
  QLocalServer::removeServer(path);
  server_.setSocketOptions(QLocalServer::UserAccessOption);
  if (!server_.listen(path)) {
    return Fail(Error("listen " + path.toStdString() + ": " + server_.errorString().toStdString()));
  }
  connect(&server_, &QLocalServer::newConnection, this, &SingleInstance::accept);
  return Ok();
}

void SingleInstance::accept() {
  while (QLocalSocket* socket = server_.nextPendingConnection()) {
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    if (!peerIsUs(*socket)) {
      socket->abort();
      continue;
    }
    connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
      if (socket->property("done").toBool()) return;
      if (socket->bytesAvailable() < 4) return;
      const QByteArray head = socket->peek(4);
      quint32 size = 0;
      QDataStream size_in(head);
      size_in >> size;
      if (size > kMaxMessage) {
        socket->abort();
        return;
      }
      if (socket->bytesAvailable() < 4 + static_cast<qint64>(size)) return;
      socket->read(4);
      QStringList args;
      const QByteArray body = socket->read(size);
      QDataStream in(body);
      in >> args;
      socket->setProperty("done", true);
      socket->write(QByteArray(1, kAck));
      socket->disconnectFromServer();
      emit argumentsReceived(args);
    });
  }
}

}  // namespace orvel::desktop
