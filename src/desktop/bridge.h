// The page bridge: the seven desktop commands offered to the web workspace as
// window.__ORVEL_DESKTOP__, over a QWebChannel. Only pages of the allowed origins get the
// page global, and every call checks the calling page's scheme, host and port again, so a page
// of another origin that reaches the transport is still refused.
// Arguments and results travel as JSON text. Each call carries an id; its answer comes back
// through the reply signal as {"ok":true,"value":...} or {"ok":false,"error":"text"}.
// Thread safety: an object of the event-loop thread, where the channel delivers calls.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <functional>
#include <optional>

class QWebEnginePage;

namespace orvel::desktop {

class Controller;

// Whether url's scheme, host and port are exactly those of one of the origins.
bool OriginAllowed(const QUrl& url, const QStringList& origins);
// "scheme://host[:port]" of url, the port written only when it is not the scheme's default.
QString OriginOf(const QUrl& url);

// The script injected at document creation: the QWebChannel client and the page global.
QString BridgeScript(const QStringList& origins);

using FolderPicker = std::function<std::optional<QString>()>;

class Bridge : public QObject {
  Q_OBJECT

 public:
  Bridge(Controller& controller, QWebEnginePage* page, QStringList origins, FolderPicker picker,
         QObject* parent = nullptr);

  // The channel's entry point. args is a JSON object as text.
  Q_INVOKABLE void call(int id, const QString& command, const QString& args);

 signals:
  void reply(int id, const QString& result);

 private:
  void answer(int id, const QString& json_value);
  void refuse(int id, const QString& error);

  Controller& controller_;
  QWebEnginePage* page_;
  const QStringList origins_;
  FolderPicker picker_;
};

}  // namespace orvel::desktop
