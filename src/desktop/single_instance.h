// One running copy per user: the first copy listens on a local socket in a directory only its
// user can enter, and a second launch hands its arguments over and ends. The arguments can
// carry an orvel:// link with an API key, so the channel is checked at both ends: the
// directory must be private, and the server drops any peer of another user id.
// Thread safety: an object of the event-loop thread; the static functions run on any thread.
#pragma once

#include <QLocalServer>
#include <QObject>
#include <QString>
#include <QStringList>

#include "core/result.h"

namespace orvel::desktop {

class SingleInstance : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;

  // $XDG_RUNTIME_DIR/orvel when XDG_RUNTIME_DIR is set, otherwise ~/.orvel/run, made and
  // checked private, joined with "desktop.sock".
  static Result<QString> DefaultSocketPath();

  // Hands args to the copy listening at path. False when none answers there (or the peer is
  // not of our user): then this copy is the first.
  static bool Forward(const QString& path, const QStringList& args, int timeout_ms = 3000);

  // Listens at path, replacing a stale socket file. Errors: "listen PATH: TEXT".
  Status Listen(const QString& path);

 signals:
  // The arguments of a second launch, from a peer of our own user.
  void argumentsReceived(const QStringList& args);

 private:
  void accept();

  QLocalServer server_;
};

}  // namespace orvel::desktop
